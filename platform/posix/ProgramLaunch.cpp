/*
 * Starts an executable given by absolute path as a child in its own session, with the program's
 * folder as working directory and no signals blocked. A detached thread reaps the child so that it
 * leaves no zombie, and the function returns without waiting for the child to end.
 */
#include "platform/ProgramLaunch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

extern char** environ;

namespace nxr::platform {

bool LaunchProgram(const std::string& path) {
  if (path.empty() || path.front() != '/' || ::access(path.c_str(), X_OK) != 0) return false;
  // The folder keeps its trailing slash, for example "/opt/app/run" gives "/opt/app/". The rfind
  // always finds a slash because the check above requires a leading '/'.
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The child starts with no signal blocked, whatever this process blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  std::string arg0 = path;
  std::vector<char*> argv{arg0.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // The thread waits only for this pid and retries on EINTR. The exit status it collects is
  // discarded.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace nxr::platform
