/*
 * Models service-manager handles on systemd as heap-allocated Entry objects cast to ServiceHandle,
 * and isManager tells a manager handle from a service handle. A manager opens only for the local
 * machine and the active database, and only when some systemd unit folder exists. A service opens
 * only through a manager handle and only for an installed unit. Either open is refused when the
 * requested access goes beyond the read-only rights and the caller is neither root nor a member of
 * the group named by NXR_SERVICE_GROUP. Each handle is freed with CloseServiceManagerHandle.
 */
#include "platform/ServiceManager.h"

#include <grp.h>
#include <unistd.h>

#include <vector>

#include "platform/FileSystem.h"
#include "platform/posix/PosixEnv.h"
#include "platform/posix/SystemdUnits.h"

namespace nxr::platform {
namespace {

// Access that only reads: query config and status, enumerate, interrogate,
// lock status, and the generic read right.
constexpr std::uint32_t kReadOnlyAccess = 0x0001 | 0x0004 | 0x0008 | 0x0010 | 0x0080 | 0x00020000 | 0x80000000;

struct Entry {
  bool isManager;
};

bool AnyUnitFolder() {
  for (const std::string& folder : posix::SystemdUnitFolders())
    if (DirectoryExists(folder)) return true;
  return false;
}

bool MayManageServices() {
  if (::geteuid() == 0) return true;
  const auto groupName = posix::Env("NXR_SERVICE_GROUP");
  if (!groupName) return false;
  const group* g = ::getgrnam(groupName->c_str());
  if (!g) return false;
  if (::getegid() == g->gr_gid) return true;
  // Called with a size of 0, getgroups returns the number of supplementary groups, which sizes the
  // buffer for the second call.
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  if (::getgroups(n, groups.data()) < 0) return false;
  for (gid_t id : groups)
    if (id == g->gr_gid) return true;
  return false;
}

// For example, access 0x0005 passes for anyone, while 0x0002 lies outside the read-only set and
// needs MayManageServices.
bool Granted(std::uint32_t access) { return (access & ~kReadOnlyAccess) == 0 || MayManageServices(); }

}  // namespace

ServiceHandle OpenServiceManager(const std::string& machine, const std::string& database, std::uint32_t access) {
  if (!machine.empty()) return 0;  // only this machine's units are known here
  if (!database.empty() && database != "ServicesActive") return 0;
  if (!AnyUnitFolder() || !Granted(access)) return 0;
  return reinterpret_cast<ServiceHandle>(new Entry{true});
}

ServiceHandle OpenServiceByName(ServiceHandle manager, const std::string& name, std::uint32_t access) {
  if (!manager) return 0;
  const auto* m = reinterpret_cast<const Entry*>(manager);
  if (!m->isManager || !posix::FindUnit(name).Installed() || !Granted(access)) return 0;
  return reinterpret_cast<ServiceHandle>(new Entry{false});
}

bool CloseServiceManagerHandle(ServiceHandle handle) {
  if (!handle) return false;
  delete reinterpret_cast<Entry*>(handle);
  return true;
}

}  // namespace nxr::platform
