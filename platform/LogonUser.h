#pragma once
// The name of this logon's user in the form the agent compares with the user
// name of a control-file command.
#include <string>

namespace nxr::platform {

// Windows: the account's domain, a backslash and the user name as the system
// looks the account up (the bare user name when it cannot), in the ANSI code
// page. Linux: the computer name, a backslash and the login name (as a local
// Windows account reads), or $NXR_LOGON_USER when set.
std::string LogonUserName();

}  // namespace nxr::platform
