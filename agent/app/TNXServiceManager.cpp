/*
 * Adds a flag of whether OpenService succeeded, so CloseService closes only a service this object
 * opened, and a light existence check.
 */
#include "agent/app/TNXServiceManager.h"

namespace nxr::app {

TNXServiceManager::~TNXServiceManager() {
  CloseService();
  if (manager_) {
    platform::CloseServiceManagerHandle(manager_);
    // Zeroed so the base destructor, running next, does not close it again.
    manager_ = 0;
  }
}

bool TNXServiceManager::OpenService(const std::string& name, std::uint32_t access) {
  ServiceOpened = TServiceManager::OpenService(name, access);
  return ServiceOpened;
}

bool TNXServiceManager::CloseService() {
  if (!ServiceOpened || !service_) return false;
  const bool closed = platform::CloseServiceManagerHandle(service_);
  service_ = 0;
  ServiceOpened = false;
  return closed;
}

bool ServiceExists(const std::string& name) {
  TNXServiceManager m;
  // Low access rights let users without administrative rights ask; a refused connection also gives
  // false.
  return m.Connect("", "", platform::SC_MANAGER_QUERY_LOCK_STATUS) &&
         m.OpenService(name, platform::SERVICE_QUERY_STATUS);
}

}  // namespace nxr::app
