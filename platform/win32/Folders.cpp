#include "platform/Folders.h"

#include <cstdio>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/win32/Win32.h"
// After Win32.h: the Windows headers must come in its order.
#include <shlobj.h>

namespace nxr::platform {
namespace {

std::string WithDelimiter(std::string folder) {
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

// Winsock for the duration of one call; WSAStartup counts its callers.
class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data;
    ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    if (ok_) ::WSACleanup();
  }
  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
};

}  // namespace

std::optional<std::string> CommonAppDataFolder() {
  char buf[MAX_PATH + 1] = {};
  if (FAILED(::SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf)) ||
      buf[0] == '\0')
    return std::nullopt;
  return WithDelimiter(buf);
}

std::string TempFolder() {
  char buf[MAX_PATH + 2] = {};
  DWORD n = ::GetTempPathA(sizeof buf, buf);
  if (n == 0 || n >= sizeof buf) return std::string();
  return WithDelimiter(std::string(buf, n));
}

// The user's temporary folder lies in the user's profile, which only the user
// (and the administrators) may enter: what is made there inherits that access.
std::optional<std::string> PrivateTempFolder(std::string& refusal) {
  std::string folder = TempFolder();
  if (folder.empty()) {
    refusal = "the user's temporary folder is unknown";
    return std::nullopt;
  }
  return folder;
}

bool EnsurePrivateFolder(const std::string& folder, std::string& refusal) {
  if (CreateDirectories(folder)) return true;
  refusal = folder + " cannot be created";
  return false;
}

std::string ProgramPath() {
  std::vector<char> buf(MAX_PATH + 1);
  for (;;) {
    DWORD n = ::GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) return std::string(buf.data(), n);
    if (buf.size() >= 65536) return std::string();
    buf.resize(buf.size() * 2);
  }
}

std::string ProgramFolder() {
  std::string path = ProgramPath();
  std::size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return std::string(".\\");
  return path.substr(0, slash + 1);
}

std::optional<std::string> ComputerName() {
  char buf[257] = {};
  DWORD size = sizeof buf;
  if (!::GetComputerNameA(buf, &size) || size == 0) return std::nullopt;
  return std::string(buf, size);
}

std::optional<std::string> ResolveFirstIPv4(const std::string& name) {
  if (name.empty()) return std::nullopt;
  WinsockUse winsock;
  if (!winsock.Ok()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<std::string> out;
  for (addrinfo* ai = res; ai && !out; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    out = std::string(text);
  }
  ::freeaddrinfo(res);
  return out;
}

std::string UserName() {
  char buf[257] = {};
  DWORD size = sizeof buf;
  if (!::GetUserNameA(buf, &size) || size == 0) return std::string();
  // The size counts the terminating zero.
  return std::string(buf);
}

}  // namespace nxr::platform
