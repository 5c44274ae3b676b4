#pragma once
// Where systemd finds the units of the system manager, as the service seams
// see them. A service counts as installed when systemd would load its unit:
// the first unit folder in systemd's order of precedence that holds
// "<name>.service" decides, and a unit found there masked (a link to
// /dev/null, or an empty file) counts as not installed, whatever lies in the
// folders below it. So the unit of a package (/lib/systemd/system) is found
// as well as one written by hand (/etc/systemd/system), and an administrator
// who masks it takes the service away.
//
// $NXR_SYSTEMD_DIR, when set, replaces the whole search with that one folder
// (tests, and installations redirected elsewhere); it is also the folder the
// service's registration writes to (default /etc/systemd/system).
#include <optional>
#include <string>
#include <vector>

namespace nxr::platform::posix {

// The folders searched, highest precedence first, each with a trailing '/'.
std::vector<std::string> SystemdUnitFolders();
// The folder that registration writes units to, with a trailing '/'.
std::string SystemdInstallFolder();
// True for the system's own folder (no redirection in effect).
bool SystemdInstallFolderIsDefault();

// Unit names are file names: only the characters systemd allows in them, so
// that a name can never point outside a unit folder.
bool ValidUnitName(const std::string& name);

struct UnitLookup {
  std::string path;     // the deciding file; empty when no folder holds it
  bool masked = false;  // the deciding file masks the unit
  bool Installed() const { return !path.empty() && !masked; }
};
// Looks for "<name>.service" in the given folders (each with a trailing '/'),
// in order; an invalid name is never found.
UnitLookup FindUnit(const std::string& name, const std::vector<std::string>& folders);
inline UnitLookup FindUnit(const std::string& name) { return FindUnit(name, SystemdUnitFolders()); }

}  // namespace nxr::platform::posix
