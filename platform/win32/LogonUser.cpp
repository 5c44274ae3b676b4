#include "platform/LogonUser.h"

#include <vector>

#include "platform/Folders.h"
#include "platform/win32/Win32.h"

namespace nxr::platform {

std::string LogonUserName() {
  const std::string user = UserName();
  if (user.empty()) return user;
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use;
  ::LookupAccountNameA(nullptr, user.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0 || domainSize == 0) return user;
  std::vector<BYTE> sid(sidSize);
  std::vector<char> domain(domainSize);
  if (!::LookupAccountNameA(nullptr, user.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use))
    return user;
  return std::string(domain.data()) + "\\" + user;
}

}  // namespace nxr::platform
