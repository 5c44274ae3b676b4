/*
 * Gives NXR_LOGON_USER when set, else the user name, prefixed by the computer name and a backslash
 * when known.
 */
#include "platform/LogonUser.h"

#include "platform/Folders.h"
#include "platform/posix/PosixEnv.h"

namespace nxr::platform {

std::string LogonUserName() {
  if (auto name = posix::Env("NXR_LOGON_USER")) return *name;
  const std::string user = UserName();
  const auto host = ComputerName();
  if (!host) return user;
  return *host + "\\" + user;
}

}  // namespace nxr::platform
