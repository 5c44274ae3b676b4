#pragma once
// Well-known folders and names of this machine and user. Results are native
// strings; folders end with the path delimiter. On Linux each one can be
// redirected by an environment variable (see the README).
#include <optional>
#include <string>

namespace nxr::platform {

constexpr char kPathDelimiter =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif

// Folder for data shared by all users (Windows: CSIDL_COMMON_APPDATA;
// Linux: $NXR_COMMON_DATA_DIR, else /var/lib). nullopt when the system cannot tell.
std::optional<std::string> CommonAppDataFolder();
// The user's temporary folder (GetTempPath; $TMPDIR, else /tmp).
std::string TempFolder();
// A folder of this user alone for files in the making (a tray's partial
// downloads), made when missing. Windows: the user's temporary folder
// (TempFolder), which lies in the user's own profile. Linux: "nexarel-upd/" in
// $XDG_CACHE_HOME, else in ~/.cache ($HOME, else the user's passwd entry),
// never the shared /tmp; its missing parents are made, the folder itself is
// held to EnsurePrivateFolder. nullopt, with the reason in `refusal`, when
// there is no such folder to be had.
std::optional<std::string> PrivateTempFolder(std::string& refusal);
// Makes sure that folder (its parent must exist) belongs to this user alone.
// Linux: a missing folder is created with access for its owner only; an
// existing one must be a folder in its own right (no symbolic link), owned by
// the effective user, and closed to group and others. A folder that is not so
// is refused, never changed to fit (it may be someone else's): false, with the
// reason in `refusal`. Windows: a missing folder is created with the access
// its parent passes on; false only when it cannot be created.
bool EnsurePrivateFolder(const std::string& folder, std::string& refusal);
// The folder of the running program file ($NXR_PROGRAM_DIR overrides on Linux).
std::string ProgramFolder();
// Full path of the running program file.
std::string ProgramPath();
// The computer name ($NXR_COMPUTER_NAME overrides on Linux); nullopt on failure.
std::optional<std::string> ComputerName();
// First IPv4 address of the host entry of name, dotted; nullopt on failure.
std::optional<std::string> ResolveFirstIPv4(const std::string& name);
// The user's login name.
std::string UserName();

}  // namespace nxr::platform
