#include "platform/ProgramLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/posix/PosixEnv.h"

namespace nxr::platform {
namespace {

constexpr const char* kUserLogFolder = "nxupd";
constexpr const char* kUserLogName = "tray.log";
// Past this size the file is renamed to "<name>.1" and a new one begun.
constexpr off_t kUserLogBound = 1 << 20;
// A longer line is cut in the file (stderr gets it whole).
constexpr std::size_t kUserLogLineCap = 16 * 1024;

std::mutex gMutex;
// The user's log file while it is in use, else -1; with its path and the
// name of the program that writes it.
int gFile = -1;
std::string gFilePath;
std::string gProgram;

void ToStderr(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// $XDG_STATE_HOME (only an absolute one counts, as for the desktop's own
// programs), else ~/.local/state.
std::optional<std::string> StateHome(std::string& why) {
  if (auto state = posix::Env("XDG_STATE_HOME"); state && state->front() == '/') return state;
  if (auto home = posix::HomeFolder()) return posix::WithTrailingSlash(*home) + ".local/state";
  why = "neither XDG_STATE_HOME nor a home folder is known";
  return std::nullopt;
}

// Opens the log file for appending: created with mode 0600 when missing; an
// existing one must be a regular file of this user with no other name. A link
// at the path is never followed (O_NOFOLLOW) and a FIFO never waited for
// (O_NONBLOCK: without a reader it fails at once, with one it is refused
// below). -1 with the reason in `why`.
int OpenUserLog(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st{};
  if (fd < 0) {
    const int err = errno;
    const bool found = ::lstat(path.c_str(), &st) == 0;
    if (found && S_ISLNK(st.st_mode))
      why = path + " is a symbolic link";
    else if (found && !S_ISREG(st.st_mode))
      why = path + " is no regular file";
    else
      why = path + " cannot be opened: " + std::strerror(err);
    return -1;
  }
  if (::fstat(fd, &st) != 0)
    why = path + " cannot be examined: " + std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = path + " is no regular file";
  else if (st.st_uid != ::geteuid())
    why = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  else if (st.st_nlink != 1)
    why = path + " has other names (hard links)";
  else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
    why = path + " cannot be closed to others: " + std::strerror(errno);
  else
    why.clear();
  if (!why.empty()) {
    ::close(fd);
    return -1;
  }
  // A regular file never blocks: writes go back to the plain kind.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Lock held. Ends the file's use; `why` (when given) goes to stderr.
void StopUserLog(const std::string& why) {
  if (gFile >= 0) ::close(gFile);
  gFile = -1;
  if (!why.empty()) ToStderr(gProgram + ": lines go to stderr only, no log file: " + why);
}

// Lock held. A file past the bound becomes "<name>.1" (replacing the older
// one) and a new one is begun. When another instance of the user has done so
// already (the path no longer leads to this file), the new one is opened.
void RotateUserLogIfPast() {
  struct stat st{};
  if (gFile < 0 || ::fstat(gFile, &st) != 0 || st.st_size <= kUserLogBound) return;
  struct stat at{};
  const bool atPath = ::lstat(gFilePath.c_str(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino;
  if (atPath && !RenameReplace(gFilePath, gFilePath + ".1")) {
    StopUserLog(gFilePath + " cannot be renamed to " + kUserLogName + ".1: " + std::strerror(errno));
    return;
  }
  ::close(gFile);
  std::string why;
  gFile = OpenUserLog(gFilePath, why);
  if (gFile < 0) StopUserLog(why);
}

// The local time as ISO 8601 with its offset: 2026-12-14T21:00:05+01:00.
std::string LocalStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[40];
  if (!::localtime_r(&now, &local) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local) == 0)
    return "(no time)";
  std::string stamp = text;
  if (stamp.size() > 2) stamp.insert(stamp.size() - 2, ":");
  return stamp;
}

// The line as the file keeps it: one line whatever it holds (control
// characters become spaces), cut at the cap on a character's start.
std::string FileLine(const std::string& line) {
  std::string text = line;
  if (text.size() > kUserLogLineCap) {
    std::size_t cut = kUserLogLineCap;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += " [cut]";
  }
  for (char& c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) c = ' ';
  return LocalStamp() + " " + text + "\n";
}

// Lock held.
void AppendToUserLog(const std::string& line) {
  const std::string bytes = FileLine(line);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(gFile, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      StopUserLog(gFilePath + " cannot be written: " + std::strerror(n < 0 ? errno : EIO));
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  RotateUserLogIfPast();
}

}  // namespace

void WriteLogLine(const std::string& line) {
  std::lock_guard lock(gMutex);
  ToStderr(line);
  if (gFile >= 0) AppendToUserLog(line);
}

// systemd keeps a service's stderr in its journal already.
void LogToServiceLog(const std::string&) {}

void LogToUserLog(const std::string& programName) {
  std::lock_guard lock(gMutex);
  StopUserLog("");
  gProgram = programName;
  std::string why;
  const std::optional<std::string> base = StateHome(why);
  if (!base) return StopUserLog(why);
  if (!CreateDirectories(*base)) return StopUserLog(*base + " cannot be created");
  const std::string folder = posix::WithTrailingSlash(*base) + kUserLogFolder;
  if (!EnsurePrivateFolder(folder, why)) return StopUserLog(why);
  gFilePath = folder + "/" + kUserLogName;
  gFile = OpenUserLog(gFilePath, why);
  if (gFile < 0) return StopUserLog(why);
  // One left past the bound by an earlier run.
  RotateUserLogIfPast();
}

}  // namespace nxr::platform
