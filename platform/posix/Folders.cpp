#include "platform/Folders.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/posix/PosixEnv.h"

namespace nxr::platform {

std::optional<std::string> CommonAppDataFolder() {
  return posix::WithTrailingSlash(posix::Env("NXR_COMMON_DATA_DIR").value_or("/var/lib"));
}

std::string TempFolder() { return posix::WithTrailingSlash(posix::Env("TMPDIR").value_or("/tmp")); }

namespace {

constexpr const char* kPrivateTempName = "nexarel-upd";

std::optional<std::string> HomeFolder() {
  if (auto home = posix::Env("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

bool EnsurePrivateFolder(const std::string& folder, std::string& refusal) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) {
    refusal = "no folder named";
    return false;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    refusal = path + " cannot be created: " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    refusal = path + " cannot be examined: " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    refusal = path + " is no folder of its own (a symbolic link or another kind of file)";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    refusal = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    refusal = path + " is open to other users (mode " + OctalMode(st.st_mode) + ")";
    return false;
  }
  return true;
}

std::optional<std::string> PrivateTempFolder(std::string& refusal) {
  std::string base;
  // Only an absolute XDG_CACHE_HOME counts; a relative one is ignored, as the
  // desktop's own programs do.
  if (auto cache = posix::Env("XDG_CACHE_HOME"); cache && cache->front() == '/') {
    base = *cache;
  } else if (auto home = HomeFolder()) {
    base = posix::WithTrailingSlash(*home) + ".cache";
  } else {
    refusal = "neither XDG_CACHE_HOME nor a home folder is known";
    return std::nullopt;
  }
  if (!CreateDirectories(base)) {
    refusal = base + " cannot be created";
    return std::nullopt;
  }
  const std::string folder = posix::WithTrailingSlash(base) + kPrivateTempName;
  if (!EnsurePrivateFolder(folder, refusal)) return std::nullopt;
  return folder + "/";
}

std::string ProgramPath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string ProgramFolder() {
  if (auto dir = posix::Env("NXR_PROGRAM_DIR")) return posix::WithTrailingSlash(*dir);
  std::string path = ProgramPath();
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "./";
  return path.substr(0, slash + 1);
}

std::optional<std::string> ComputerName() {
  if (auto name = posix::Env("NXR_COMPUTER_NAME")) return name;
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> ResolveFirstIPv4(const std::string& name) {
  if (name.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<std::string> out;
  for (addrinfo* ai = res; ai && !out; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out = std::string(text);
  }
  ::freeaddrinfo(res);
  return out;
}

std::string UserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name)
    return found->pw_name;
  if (auto user = posix::Env("USER")) return *user;
  return posix::UserId();
}

}  // namespace nxr::platform
