#include "platform/posix/SystemdUnits.h"

#include <sys/stat.h>

#include "platform/posix/PosixEnv.h"

namespace nxr::platform::posix {
namespace {

constexpr const char* kDefaultInstallFolder = "/etc/systemd/system/";

// systemd's search path for system units, highest precedence first: the
// administrator's and the run-time folders before those of the packages.
constexpr const char* kSystemFolders[] = {
    "/etc/systemd/system.control/", "/run/systemd/system.control/", "/run/systemd/transient/",
    "/run/systemd/generator.early/", "/etc/systemd/system/", "/etc/systemd/system.attached/",
    "/run/systemd/system/", "/run/systemd/system.attached/", "/run/systemd/generator/",
    "/usr/local/lib/systemd/system/", "/lib/systemd/system/", "/usr/lib/systemd/system/",
    "/run/systemd/generator.late/",
};

}  // namespace

std::vector<std::string> SystemdUnitFolders() {
  if (auto dir = Env("NXR_SYSTEMD_DIR")) return {WithTrailingSlash(*dir)};
  return {std::begin(kSystemFolders), std::end(kSystemFolders)};
}

std::string SystemdInstallFolder() { return WithTrailingSlash(Env("NXR_SYSTEMD_DIR").value_or(kDefaultInstallFolder)); }

bool SystemdInstallFolderIsDefault() {
  std::string dir = SystemdInstallFolder();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" == kDefaultInstallFolder;
}

bool ValidUnitName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '_' || c == '.' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

UnitLookup FindUnit(const std::string& name, const std::vector<std::string>& folders) {
  UnitLookup found;
  if (!ValidUnitName(name)) return found;
  for (const std::string& folder : folders) {
    const std::string path = folder + name + ".service";
    struct stat link;
    if (::lstat(path.c_str(), &link) != 0) continue;
    found.path = path;
    // A dangling link loads nothing either: systemd does not look further
    // down for it.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      found.masked = true;
    } else if (S_ISCHR(st.st_mode)) {
      found.masked = true;  // /dev/null, the mask systemctl writes
    } else if (S_ISREG(st.st_mode)) {
      found.masked = st.st_size == 0;
    } else {
      // A folder or anything else at the name is no unit file: look on.
      found.path.clear();
      continue;
    }
    return found;
  }
  return found;
}

}  // namespace nxr::platform::posix
