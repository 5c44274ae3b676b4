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
