#include "platform/ServiceHost.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/posix/PosixEnv.h"
#include "platform/posix/SystemdUnits.h"

extern char** environ;

namespace nxr::platform {
namespace {

// The control signals of the daemon. They are blocked in the calling thread
// and taken with sigwaitinfo. Signals sent to the process reach a thread that
// does not block them, so a program blocks the set in its main thread
// (PrepareServiceProcess) before it creates any other thread; threads that
// the event handlers create inherit the blocked mask of this thread.
sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPWR}) sigaddset(&set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
  return set;
}

void Call(const std::function<void()>& fn) {
  if (fn) fn();
}

using posix::ValidUnitName;

std::string UnitPath(const std::string& name) { return posix::SystemdInstallFolder() + name + ".service"; }

bool HasControlChar(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// One word of an ExecStart line: in double quotes, with the characters that
// systemd would otherwise take as escapes, specifiers or variables escaped.
std::string QuoteExecWord(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string UnitText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += "%%";
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += ' ';
    else out += c;
  }
  return out;
}

std::optional<std::string> FindSystemctl() {
  // Tests put a stand-in in its place.
  if (auto own = posix::Env("NXR_SYSTEMCTL")) {
    if (own->front() == '/' && ::access(own->c_str(), X_OK) == 0) return *own;
    return std::nullopt;
  }
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (::access(p, X_OK) == 0) return std::string(p);
  std::string path = posix::Env("PATH").value_or("");
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty() || dir.front() != '/') continue;  // relative PATH entries are not trusted
    std::string candidate = posix::WithTrailingSlash(dir) + "systemctl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs the program with these arguments, no shell involved; true on exit code
// 0. With output, its standard output is collected there (at most 64 KiB).
bool RunProgram(const std::string& program, std::vector<std::string> args, std::string* output = nullptr) {
  std::vector<char*> argv;
  args.insert(args.begin(), program);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return false;
    }
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  }
  pid_t pid;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output) ::close(fds[1]);
  if (spawned != 0) {
    if (output) ::close(fds[0]);
    return false;
  }
  if (output) {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (output->size() < 65536) output->append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// systemctl is asked only when the unit goes to the system's own folder; a
// redirected folder (tests, packaging) is left to whoever uses it.
std::optional<std::string> SystemctlForDefaultDir() {
  if (!posix::SystemdInstallFolderIsDefault()) return std::nullopt;
  return FindSystemctl();
}

}  // namespace

void PrepareServiceProcess() {
  const sigset_t set = ControlSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunService(const ServiceDefinition& def, const ServiceEvents& events,
               const ServiceRunOptions& options) {
  const sigset_t set = ControlSignals();
  // The set stays blocked after the return, so that a second stop signal
  // cannot kill the program in the middle of its clean-up.
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return 1;

  enum class State { Created, Running, Paused } state = State::Created;
  if (options.autoStart) {
    Call(events.start);
    state = State::Running;
  }
  for (;;) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&set, &info);
    if (sig < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (sig == SIGTERM || sig == SIGINT) {
      if (state != State::Created) Call(events.stop);
      return 0;
    }
    if (state == State::Created) {
      // Before the start request only a stop means anything.
      if (sig == SIGUSR2) {
        Call(events.start);
        state = State::Running;
      }
      continue;
    }
    if (sig == SIGUSR1) {
      if (state == State::Running && def.acceptPauseContinue) {
        Call(events.pause);
        state = State::Paused;
      }
    } else if (sig == SIGUSR2) {
      if (state == State::Paused) {
        Call(events.resume);
        state = State::Running;
      }
    } else if (sig == SIGPWR) {
      if (def.acceptShutdown) {
        Call(events.shutdown);
        // The system goes down: the service ends without the stop steps, or
        // stays paused until the stop that follows.
        if (def.shutdownEnds) return 0;
        state = State::Paused;
      }
    } else if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
      std::uint32_t code = 128u + static_cast<std::uint32_t>(sig - SIGRTMIN);
      // There are fewer real-time signals than control codes (128..255): a
      // signal queued with a value in that range carries its code itself.
      if (info.si_code == SI_QUEUE && info.si_value.sival_int >= 128 && info.si_value.sival_int <= 255)
        code = static_cast<std::uint32_t>(info.si_value.sival_int);
      if (events.custom) events.custom(code);
    }
  }
}

void EndServiceProcess(int exitCode, const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  std::fflush(nullptr);
  std::_Exit(exitCode);
}

bool InstallService(const ServiceDefinition& def, const std::string& programPath,
                    std::string& message) {
  if (!ValidUnitName(def.name)) {
    message = "Invalid service name: " + def.name;
    return false;
  }
  if (programPath.empty() || programPath.front() != '/' || HasControlChar(programPath)) {
    message = "The program path must be absolute and plain: " + programPath;
    return false;
  }
  const std::string path = UnitPath(def.name);
  // Installed anywhere systemd looks (a package's unit included), or masked
  // by the administrator at the very place this would write: left alone.
  const posix::UnitLookup found = posix::FindUnit(def.name);
  if (found.Installed()) {
    message = "Service " + def.name + " is already installed (" + found.path + ")";
    return false;
  }
  if (found.masked && found.path == path) {
    message = "Service " + def.name + " is masked (" + path + "): unmask it first";
    return false;
  }
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + UnitText(def.displayName.empty() ? def.name : def.displayName) + "\n";
  unit += "\n[Service]\n";
  if (def.unitType == ServiceDefinition::UnitType::Notify) {
    unit += "Type=notify\n";
    // Status reports may come from any thread of the service's own process.
    unit += "NotifyAccess=main\n";
  } else {
    unit += "Type=simple\n";
  }
  unit += "ExecStart=" + QuoteExecWord(programPath) + "\n";
  unit += "KillSignal=SIGTERM\n";
  unit += "Restart=on-failure\n";
  unit += "\n[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  if (!WriteFileAtomic(path, unit)) {
    message = "Cannot write " + path;
    return false;
  }
  if (auto systemctl = SystemctlForDefaultDir()) {
    if (!RunProgram(*systemctl, {"daemon-reload"}) || !RunProgram(*systemctl, {"enable", def.name})) {
      message = "Service " + def.name + " written to " + path + ", but systemctl could not enable it";
      return false;
    }
  }
  message = "Service " + def.name + " installed (" + path + ")";
  return true;
}

bool UninstallService(const ServiceDefinition& def, std::string& message) {
  if (!ValidUnitName(def.name)) {
    message = "Invalid service name: " + def.name;
    return false;
  }
  const std::string path = UnitPath(def.name);
  const posix::UnitLookup found = posix::FindUnit(def.name);
  if (!found.Installed()) {
    message = "Service " + def.name + " is not installed";
    return false;
  }
  if (found.path != path) {
    // A package's unit goes with its package (or is masked by the administrator).
    message = "Service " + def.name + " comes from " + found.path +
              ", not from this program's registration: remove its package, or mask it with systemctl";
    return false;
  }
  std::optional<std::string> systemctl = SystemctlForDefaultDir();
  if (systemctl) RunProgram(*systemctl, {"disable", def.name});
  if (!RemoveFile(path)) {
    message = "Cannot remove " + path;
    return false;
  }
  if (systemctl) RunProgram(*systemctl, {"daemon-reload"});
  message = "Service " + def.name + " removed";
  return true;
}

bool ServiceExists(const std::string& name) { return posix::FindUnit(name).Installed(); }

namespace {

// Runs systemctl with these arguments for the named unit; the unit name goes
// last, after "--", and is checked first so that it cannot pose as an option.
bool RunSystemctl(const std::string& name, std::vector<std::string> args, const std::string& done,
                  std::string& message) {
  if (!ValidUnitName(name)) {
    message = "Invalid service name: " + name;
    return false;
  }
  std::optional<std::string> systemctl = FindSystemctl();
  if (!systemctl) {
    message = "systemctl is not available: control " + name + " with the signals of its daemon";
    return false;
  }
  args.push_back("--");
  args.push_back(name);
  if (!RunProgram(*systemctl, args)) {
    message = "systemctl " + args.front() + " " + name + " failed";
    return false;
  }
  message = done;
  return true;
}

}  // namespace

namespace {

// Queues the custom code as the value of SIGRTMIN to the unit's main
// process, as the daemon expects for codes beyond the real-time signals.
// systemctl kill cannot carry a value on every systemd still in use, so the
// signal goes straight to the process: the kernel lets only root and the
// service's own account send it, the same people who may pause or stop it.
bool QueueCode(const std::string& name, std::uint32_t code, const std::string& sent, std::string& message) {
  if (!ValidUnitName(name)) {
    message = "Invalid service name: " + name;
    return false;
  }
  std::optional<std::string> systemctl = FindSystemctl();
  if (!systemctl) {
    message = "systemctl is not available: queue SIGRTMIN with value " + std::to_string(code) + " to the service";
    return false;
  }
  std::string out;
  if (!RunProgram(*systemctl, {"show", "-p", "MainPID", "--value", "--", name}, &out)) {
    message = "systemctl show " + name + " failed";
    return false;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  long pid = 0;
  for (char c : out) {
    if (c < '0' || c > '9' || pid > 4194304) {
      pid = -1;
      break;
    }
    pid = pid * 10 + (c - '0');
  }
  if (out.empty() || pid < 0) {
    message = "systemctl gave no process number for " + name;
    return false;
  }
  if (pid <= 1) {
    message = "Service " + name + " is not running";
    return false;
  }
  sigval value{};
  value.sival_int = static_cast<int>(code);
  if (::sigqueue(static_cast<pid_t>(pid), SIGRTMIN, value) != 0) {
    const int err = errno;
    message = err == EPERM ? "Not permitted to send control code " + std::to_string(code) + " to service " + name +
                                 ": only root and the service's account may (a pass can be started by anyone"
                                 " through the control file)"
                           : "Cannot send control code " + std::to_string(code) + " to service " + name + ": " +
                                 std::strerror(err);
    return false;
  }
  message = sent;
  return true;
}

}  // namespace

bool ControlService(const std::string& name, std::uint32_t control, std::string& message) {
  switch (control) {
    case kServiceControlStop:
      return RunSystemctl(name, {"stop"}, "Service " + name + " stopped", message);
    case kServiceControlPause:
      return RunSystemctl(name, {"kill", "--signal=SIGUSR1"}, "Pause sent to service " + name, message);
    case kServiceControlContinue:
      return RunSystemctl(name, {"kill", "--signal=SIGUSR2"}, "Continue sent to service " + name, message);
    default:
      break;
  }
  if (control < 128 || control > 255) {
    message = "Control code " + std::to_string(control) + " is neither stop, pause, continue nor 128..255";
    return false;
  }
  const std::string sent = "Control code " + std::to_string(control) + " sent to service " + name;
  const std::uint32_t n = control - 128;
  if (n <= static_cast<std::uint32_t>(SIGRTMAX - SIGRTMIN))
    return RunSystemctl(name, {"kill", "--signal=SIGRTMIN+" + std::to_string(n)}, sent, message);
  // More codes than real-time signals: the code travels as the signal's value
  // (the daemon takes a queued value of 128..255 as the code itself).
  return QueueCode(name, control, sent, message);
}

bool StartServiceByName(const std::string& name, std::string& message) {
  return RunSystemctl(name, {"start"}, "Service " + name + " started", message);
}

}  // namespace nxr::platform
