#pragma once
// Asking the service manager whether a service is installed and whether the
// caller may control it. Windows: the service control manager (OpenSCManagerA,
// OpenServiceA, CloseServiceHandle) with the access masks below.
// Linux: the manager is systemd's set of unit folders (or $NXR_SYSTEMD_DIR
// alone, when set) and a service is installed when systemd would load its
// unit from there: found, and not masked. Access that only reads (query status, enumerate, lock status) is
// granted to every user; any other access is granted only to callers who may
// manage the system's services: root, or a member of the group named by
// $NXR_SERVICE_GROUP (no group when unset).
// Any thread; handles are the caller's to close.
#include <cstdint>
#include <string>

namespace nxr::platform {

using ServiceHandle = std::uintptr_t;  // 0: none

// Access masks of the control manager, with their Windows values.
constexpr std::uint32_t SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr std::uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr std::uint32_t SERVICE_QUERY_STATUS = 0x0004;
constexpr std::uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Opens the manager of the machine (empty: this one) and database (empty:
// the active one); 0 when refused.
ServiceHandle OpenServiceManager(const std::string& machine, const std::string& database,
                                 std::uint32_t access);
// Opens the named service through an open manager; 0 when it is not installed
// or the access is refused.
ServiceHandle OpenServiceByName(ServiceHandle manager, const std::string& name, std::uint32_t access);
// Closes a handle of either kind; false for 0 or a failure.
bool CloseServiceManagerHandle(ServiceHandle handle);

}  // namespace nxr::platform
