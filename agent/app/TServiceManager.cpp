/*
 * Keeps at most one manager handle and one service handle, closing the previous handle before
 * replacing it and both in the destructor.
 */
#include "agent/app/TServiceManager.h"

namespace nxr::app {

TServiceManager::~TServiceManager() {
  if (service_) platform::CloseServiceManagerHandle(service_);
  if (manager_) platform::CloseServiceManagerHandle(manager_);
}

bool TServiceManager::Connect(const std::string& machineName, const std::string& databaseName,
                              std::uint32_t access) {
  // Reconnecting closes the old manager first; a failed open leaves manager_ zero.
  if (manager_) platform::CloseServiceManagerHandle(manager_);
  manager_ = platform::OpenServiceManager(machineName, databaseName, access);
  return manager_ != 0;
}

bool TServiceManager::OpenService(const std::string& name, std::uint32_t access) {
  // Any earlier service handle is closed first; success means a nonzero handle.
  if (service_) platform::CloseServiceManagerHandle(service_);
  service_ = platform::OpenServiceByName(manager_, name, access);
  return service_ != 0;
}

}  // namespace nxr::app
