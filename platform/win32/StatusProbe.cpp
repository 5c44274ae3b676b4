/*
 * Probes a service's run state through the control manager, and whether a path is absent; when the
 * state cannot be settled, the result is Unknown and why holds the reason.
 */
#include "platform/StatusProbe.h"

#include "platform/Folders.h"
#include "platform/win32/Win32.h"

namespace nxr::platform {

ServiceRun ServiceRunning(const std::string& name, std::string& why) {
  SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    why = "the service control manager: " + win32::ErrorText(::GetLastError());
    return ServiceRun::Unknown;
  }
  ServiceRun result = ServiceRun::Unknown;
  SC_HANDLE service = ::OpenServiceA(manager, name.c_str(), SERVICE_QUERY_STATUS);
  // Only a missing service counts as NotInstalled; any other open failure, such as denied access,
  // stays Unknown with the system's text.
  if (!service) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_SERVICE_DOES_NOT_EXIST)
      result = ServiceRun::NotInstalled;
    else
      why = win32::ErrorText(err);
  } else {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service, &status)) {
      why = win32::ErrorText(::GetLastError());
    } else {
      // Running and Stopped are the only definite answers; pending, paused and other states stay
      // Unknown and name the state in why.
      switch (status.dwCurrentState) {
        case SERVICE_RUNNING: result = ServiceRun::Running; break;
        case SERVICE_STOPPED: result = ServiceRun::Stopped; break;
        case SERVICE_START_PENDING: why = "starting"; break;
        case SERVICE_STOP_PENDING: why = "stopping"; break;
        case SERVICE_PAUSED: why = "paused"; break;
        default: why = "state " + std::to_string(status.dwCurrentState); break;
      }
    }
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
  return result;
}

bool PathMissing(const std::string& path) {
  // Only not-found errors mean missing; access denied or any other failure returns false, as if
  // the path existed.
  if (::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD err = ::GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

}  // namespace nxr::platform
