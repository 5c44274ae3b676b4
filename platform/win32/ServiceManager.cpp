/*
 * Thin wrappers over the service control manager that pass its handles around as opaque
 * ServiceHandle values; an empty machine or database name selects the local default.
 */
#include "platform/ServiceManager.h"

#include "platform/win32/Win32.h"

namespace nxr::platform {

ServiceHandle OpenServiceManager(const std::string& machine, const std::string& database, std::uint32_t access) {
  SC_HANDLE h = ::OpenSCManagerA(machine.empty() ? nullptr : machine.c_str(),
                                 database.empty() ? nullptr : database.c_str(), access);
  return reinterpret_cast<ServiceHandle>(h);
}

ServiceHandle OpenServiceByName(ServiceHandle manager, const std::string& name, std::uint32_t access) {
  // A null manager yields a null handle without calling the system.
  if (!manager) return 0;
  SC_HANDLE h = ::OpenServiceA(reinterpret_cast<SC_HANDLE>(manager), name.c_str(), access);
  return reinterpret_cast<ServiceHandle>(h);
}

// A null handle reports false without a close call.
bool CloseServiceManagerHandle(ServiceHandle handle) {
  return handle && ::CloseServiceHandle(reinterpret_cast<SC_HANDLE>(handle));
}

}  // namespace nxr::platform
