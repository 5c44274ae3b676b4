/*
 * Finds the program's folders on POSIX systems and makes, checks or mends the folders its files go
 * in. Private folders must be the effective user's with no access for group or others. Service
 * folders may also be root's, and by their use they are mended, moved aside or refused. FolderHold
 * opens a checked folder and registers a duplicate descriptor with the held-folder table, so that
 * the file functions then work through it rather than through the path. Identity and locations
 * come from NXR_ or standard environment variables first, then from system calls.
 */
#include "platform/Folders.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <ctime>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/common/HeldFolders.h"
#include "platform/posix/PosixEnv.h"

namespace nxr::platform {

std::optional<std::string> CommonAppDataFolder() {
  return posix::WithTrailingSlash(posix::Env("NXR_COMMON_DATA_DIR").value_or("/var/lib"));
}

std::string TempFolder() { return posix::WithTrailingSlash(posix::Env("TMPDIR").value_or("/tmp")); }

// HOME comes first, then the password entry of the effective user; when sysconf gives no buffer
// size, 16384 bytes are used.
std::optional<std::string> posix::HomeFolder() {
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

namespace {

constexpr const char* kPrivateTempName = "nexarel-upd";

// Permission and special bits as at least four octal digits, e.g. "2775" for mode 02775 and "0700"
// for 0700.
std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

// Makes the folder with mode 0700 if it is missing; an existing one is never changed, only judged.
// It is accepted only when lstat finds a real folder (not a link) of the effective user with no
// group or other bits, and refusal otherwise says which rule failed.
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

namespace {

// Why what lstat found at a service's folder is not the service's own;
// empty when it is. Kind: 'L' no folder of its own (a link or a file),
// 'F' another owner, 'W' others may write it.
std::string ServiceFolderFault(const struct stat& st, ServiceFolderUse use, char& kind) {
  if (!S_ISDIR(st.st_mode)) {
    kind = 'L';
    return "it is no folder of its own (a symbolic link or another kind of file)";
  }
  // A folder of root's counts as the service's own, just as one of the effective user's does.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    kind = 'F';
    return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  kind = 'W';
  if (st.st_mode & S_IWOTH) return "others may write it (mode " + OctalMode(st.st_mode) + ")";
  // A folder shared with a group of the installation's programs carries the
  // setgid bit, so that what is made there stays in that group.
  const bool sharedGroup = use != ServiceFolderUse::Scratch && (st.st_mode & S_ISGID) && st.st_gid == ::getegid();
  // Example: a folder with mode 02775 in the process's own group passes for Kept or Settings use,
  // but for Scratch use the same folder is refused with kind 'W'.
  if ((st.st_mode & S_IWGRP) && !sharedGroup)
    return "its group may write it (mode " + OctalMode(st.st_mode) + ", gid " + std::to_string(st.st_gid) + ")";
  kind = 0;
  return {};
}

// Makes a service folder with exactly mode, whatever the umask (which would
// take from 0755 what a tray's user needs to read). True as well when
// something is there already (the caller examines it); false, with errno,
// when nothing could be made.
bool MakeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return errno == EEXIST;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  // The mode is set through a descriptor opened without following a link, and only if the folder
  // is ours; a failing fchmod is ignored.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, mode);
  if (fd >= 0) ::close(fd);
  return true;
}

}  // namespace

// Each round examines the path once and then accepts it, makes it, mends its mode or moves it
// aside, after which the next round looks again. Settings folders are never made or moved. Three
// rounds bound how long a path that keeps changing is examined. On success, note may still report
// what was mended or moved.
bool EnsureServiceFolder(const std::string& folder, ServiceFolderUse use, std::string& note) {
  note.clear();
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) {
    note = "no folder named";
    return false;
  }
  const mode_t newMode = use == ServiceFolderUse::Scratch ? 0750 : 0755;
  for (int round = 0; round < 3; ++round) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        note = path + " cannot be examined: " + std::strerror(errno);
        return false;
      }
      if (use == ServiceFolderUse::Settings) {
        note = path + " is missing";
        return false;
      }
      if (!MakeFolder(path, newMode)) {
        note = path + " cannot be created: " + std::strerror(errno);
        return false;
      }
      continue;
    }
    char kind = 0;
    const std::string why = ServiceFolderFault(st, use, kind);
    if (why.empty()) return true;
    // Only write access is mended in place; a Scratch folder with this fault is moved aside like
    // the other faults.
    if (kind == 'W' && use != ServiceFolderUse::Scratch) {
      // Only the folder's owner may change its mode; a folder of root's that
      // others may write is the administrator's to mend.
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat again{};
      // Only the folder that was examined is changed: it is found again by device and inode
      // through a descriptor that does not follow a link, and must be ours. Write for others
      // always goes, and group write stays only on a setgid folder of our own group. For example,
      // 0777 becomes 0755, while 02777 in our group becomes 02775.
      const bool same = fd >= 0 && ::fstat(fd, &again) == 0 && again.st_dev == st.st_dev &&
                        again.st_ino == st.st_ino && again.st_uid == ::geteuid();
      mode_t keep = again.st_mode & 07777 & ~S_IWOTH;
      if (!((again.st_mode & S_ISGID) && again.st_gid == ::getegid())) keep &= ~S_IWGRP;
      const bool mended = same && ::fchmod(fd, keep) == 0;
      if (fd >= 0) ::close(fd);
      if (!mended) {
        note = path + " is refused: " + why;
        return false;
      }
      note = path + ": " + why + "; write access for others was taken away";
      continue;
    }
    if (use == ServiceFolderUse::Settings) {
      note = path + " is refused: " + why;
      return false;
    }
    // Looks for a free name beside the folder: path.refused-<seconds>, then with -1 to -99 added.
    // If all of them are taken, the rename is tried with the last one.
    std::string aside;
    for (unsigned n = 0; n < 100; ++n) {
      aside = path + ".refused-" + std::to_string(static_cast<long long>(::time(nullptr))) +
              (n ? "-" + std::to_string(n) : std::string());
      struct stat there{};
      if (::lstat(aside.c_str(), &there) != 0) break;
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      note = path + " is refused: " + why + "; it cannot be moved aside: " + std::strerror(errno);
      return false;
    }
    // Set before the folder is made again; the next round examines the new folder.
    note = path + ": " + why + "; moved aside to " + aside + " and made afresh";
    if (!MakeFolder(path, newMode)) {
      note = path + " cannot be created after " + why + ": " + std::strerror(errno);
      return false;
    }
  }
  note = path + " is refused: it keeps changing while it is examined";
  return false;
}

namespace {

void CloseDescriptor(std::intptr_t fd) { ::close(static_cast<int>(fd)); }

// Ends the hold of fd: out of the table first, then closed.
void Release(std::intptr_t fd) {
  held::Unregister(fd);
  ::close(static_cast<int>(fd));
}

}  // namespace

// Opens the folder without following a link and holds it only if it passes the Kept rule, judged
// through the descriptor. On any failure nothing is registered and handle_ is left as it was.
FolderHold::FolderHold(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Judged again through the descriptor, by the rule the check applied:
  // what is held is what was checked, not a folder put at the path since.
  struct stat st{};
  char kind = 0;
  if (::fstat(fd, &st) != 0 || !ServiceFolderFault(st, ServiceFolderUse::Kept, kind).empty()) {
    ::close(fd);
    return;
  }
  // The file functions work in it through a descriptor of their own.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    ::close(fd);
    return;
  }
  // The table gets the duplicate, closed by CloseDescriptor, while handle_ keeps the original, by
  // which Release unregisters it and which it then closes.
  held::Register(path + "/", fd, std::make_shared<held::FolderHandle>(copy, CloseDescriptor));
  handle_ = fd;
}

FolderHold::~FolderHold() {
  if (Held()) Release(handle_);
}

// The moved-from hold is left with kNone, so only one destructor releases the folder.
FolderHold::FolderHold(FolderHold&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }

FolderHold& FolderHold::operator=(FolderHold&& other) noexcept {
  if (this != &other) {
    if (Held()) Release(handle_);
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

// Accepts a regular file (not a link), owned by the effective user or by root, that neither group
// nor others may write; refusal names the first rule broken.
bool IsAdministratorsFile(const std::string& path, std::string& refusal) {
  refusal.clear();
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    refusal = path + " cannot be examined: " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    refusal = path + " is no regular file of its own";
    return false;
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    refusal = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    refusal = path + " may be written by others (mode " + OctalMode(st.st_mode) + ")";
    return false;
  }
  return true;
}

bool OpenFileToUsersForWriting(const std::string&, std::string& refusal) {
  refusal.clear();
  return true;
}

namespace {

// The folder the user's cache lies in: only an absolute XDG_CACHE_HOME
// counts (a relative one is ignored, as the desktop's own programs do), else
// ~/.cache; nullopt when neither is known.
std::optional<std::string> CacheHome() {
  if (auto cache = posix::Env("XDG_CACHE_HOME"); cache && cache->front() == '/') return cache;
  if (auto home = posix::HomeFolder()) return posix::WithTrailingSlash(*home) + ".cache";
  return std::nullopt;
}

}  // namespace

// Creates the cache folder and its parents with the ordinary mode, then the private folder inside
// it, which must pass EnsurePrivateFolder; the result ends in a slash.
std::optional<std::string> PrivateTempFolder(std::string& refusal) {
  const std::optional<std::string> base = CacheHome();
  if (!base) {
    refusal = "neither XDG_CACHE_HOME nor a home folder is known";
    return std::nullopt;
  }
  if (!CreateDirectories(*base)) {
    refusal = *base + " cannot be created";
    return std::nullopt;
  }
  const std::string folder = posix::WithTrailingSlash(*base) + kPrivateTempName;
  if (!EnsurePrivateFolder(folder, refusal)) return std::nullopt;
  return folder + "/";
}

// The same path, with nothing created or checked; empty when no cache folder is known.
std::string PrivateTempFolderPath() {
  const std::optional<std::string> base = CacheHome();
  return base ? posix::WithTrailingSlash(*base) + kPrivateTempName + "/" : std::string();
}

// An absolute STATE_DIRECTORY wins, up to its first ':' (e.g. /var/lib/a:/var/lib/b gives
// /var/lib/a); then a non-empty NXR_AGENT_STATE_DIR; otherwise the fixed folder.
std::string ServiceStateFolderPath() {
  std::string folder = "/var/lib/nexarel-upd";
  // systemd may name several folders, separated by ':'; the first is the unit's own.
  if (auto state = posix::Env("STATE_DIRECTORY"); state && state->front() == '/') {
    folder = state->substr(0, state->find(':'));
  } else if (auto dir = posix::Env("NXR_AGENT_STATE_DIR"); dir && !dir->empty()) {
    folder = *dir;
  }
  return posix::WithTrailingSlash(folder);
}

std::optional<std::string> ServiceStateFolder(std::string& note) {
  const std::string folder = ServiceStateFolderPath();
  if (!EnsureServiceFolder(folder, ServiceFolderUse::Kept, note)) return std::nullopt;
  return folder;
}

// readlink neither ends the text with a NUL nor reports that it was cut off: a result that fills
// the buffer may be partial, so the buffer doubles and the link is read again.
std::string ProgramPath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// NXR_PROGRAM_DIR wins; otherwise the program's path up to and including its last slash, or ./
// when it has none, which is also the case when ProgramPath is empty.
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
  // A name that is cut off may be left without a NUL; the buffer starts zeroed and one byte is
  // held back, so the text always ends.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

// Asks only for IPv4 stream addresses and returns the first one in dotted form; nullopt for an
// empty name or when nothing resolves.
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

// The effective user's name from the password database, then USER, then what posix::UserId
// returns.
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
