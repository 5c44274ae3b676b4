/*
 * Asks systemd whether a named service is running, and tells whether a path is missing.
 * ServiceRunning first checks the name and looks the unit up in the unit folders. Only when that
 * unit is installed does it find systemctl. It then runs "systemctl is-active <name>.service"
 * through Ask, which waits a bounded time and keeps only a capped amount of output. FirstLine
 * cleans up the first line of that output, and the word in it is mapped to a ServiceRun. Every
 * failure comes back as Unknown, with the reason put in why.
 */
#include "platform/StatusProbe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/posix/PosixEnv.h"
#include "platform/posix/SystemdUnits.h"

extern char** environ;

namespace nxr::platform {
namespace {

// In the timeout message this is reported as 5000 / 1000 = "5 s".
constexpr int kAnswerMs = 5000;
constexpr std::size_t kMaxAnswerBytes = 512;

// $NXR_SYSTEMCTL wins when set; otherwise the first of the two paths that is executable is used.
// The empty result makes ServiceRunning answer Unknown.
std::string SystemctlProgram() {
  if (auto own = posix::Env("NXR_SYSTEMCTL")) return *own;
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// Runs program with args, its output and errors into one pipe; the first
// kMaxAnswerBytes of what it writes within kAnswerMs. False, with why, when
// it could not be started or did not end in time (it is then killed).
bool Ask(const std::string& program, const std::vector<std::string>& args, std::string& answer, std::string& why) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why = "no pipe";
    return false;
  }
  // The child reads /dev/null, so it can never wait for terminal input, and its stdout and stderr
  // both go to the pipe's write end.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    why = program + " cannot be started";
    return false;
  }
  // The parent has already closed its own write end, so a read of 0 means every writer has closed
  // its output; only then is ended set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
  bool ended = false;
  char buf[256];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // Each round waits only for the time still left; EINTR goes round again and recomputes it. A
    // timeout (0) or any other error leaves ended false.
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
      break;
    }
    // Past the cap the pipe is still read, so a chatty child is not blocked on a full pipe, but
    // nothing more is kept. Example: with 500 bytes kept and 256 read, only 12 are appended.
    if (answer.size() < kMaxAnswerBytes)
      answer.append(buf, std::min(static_cast<std::size_t>(got), kMaxAnswerBytes - answer.size()));
  }
  ::close(fds[0]);
  // Only a child that has not finished is killed, but it is reaped in either case.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) why = program + " gave no answer within " + std::to_string(kAnswerMs / 1000) + " s";
  return ended;
}

// Control characters and DEL become spaces and trailing spaces are dropped, so "active\r\n" gives
// "active". Text with no newline is taken whole.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

ServiceRun ServiceRunning(const std::string& name, std::string& why) {
  if (!posix::ValidUnitName(name)) {
    why = "not a service name";
    return ServiceRun::Unknown;
  }
  // A missing or masked unit is answered without running systemctl.
  if (!posix::FindUnit(name).Installed()) return ServiceRun::NotInstalled;
  const std::string program = SystemctlProgram();
  if (program.empty()) {
    why = "systemctl is not there to ask";
    return ServiceRun::Unknown;
  }
  std::string answer;
  if (!Ask(program, {"is-active", name + ".service"}, answer, why)) return ServiceRun::Unknown;
  const std::string word = FirstLine(answer);
  if (word == "active" || word == "reloading") return ServiceRun::Running;
  if (word == "inactive" || word == "failed") return ServiceRun::Stopped;
  // Transitional states stay Unknown, with a short reason.
  if (word == "activating") why = "starting";
  else if (word == "deactivating") why = "stopping";
  else why = word.empty() ? "systemctl gave no answer" : "systemctl: " + word;
  return ServiceRun::Unknown;
}

// lstat is used, so a dangling link counts as present. Errors other than ENOENT and ENOTDIR, such
// as EACCES, give false.
bool PathMissing(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace nxr::platform
