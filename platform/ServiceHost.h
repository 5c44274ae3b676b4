#pragma once
// Running a program as a system service, and registering it.
// Windows: the service control manager. Linux: a daemon in the foreground
// (systemd Type=simple, or Type=notify for a service that reports its status
// through ServiceNotify), controlled by signals:
//   SIGTERM, SIGINT  stop          SIGUSR1  pause
//   SIGUSR2          continue (and start, see autoStart)
//   SIGPWR           system shutdown
//   SIGRTMIN + n     custom control code 128 + n (n = 0 .. SIGRTMAX - SIGRTMIN)
//   any real-time signal sent with sigqueue and a value of 128..255: that code
// and registered through a unit file in $NXR_SYSTEMD_DIR (default
// /etc/systemd/system). A service counts as installed when systemd would load
// its unit from any of its unit folders (a package's /lib/systemd/system
// included) and it is not masked; $NXR_SYSTEMD_DIR, when set, is the only
// folder looked at.
#include <cstdint>
#include <functional>
#include <string>

namespace nxr::platform {

struct ServiceDefinition {
  std::string name;         // UTF-8
  std::string displayName;  // UTF-8
  bool acceptPauseContinue = true;
  bool acceptShutdown = true;
  std::uint32_t waitHintMs = 5000;
  // System shutdown: true ends the service without its stop steps; false
  // runs the shutdown event and leaves the service paused (a later continue
  // resumes it, a stop ends it), for services whose shutdown is a pause.
  bool shutdownEnds = true;
  // Linux: how systemd learns that the service has started. Simple: once the
  // process runs. Notify: when the service reports READY=1 (ServiceNotify).
  // No meaning on Windows, where the control manager always waits for the report.
  enum class UnitType { Simple, Notify } unitType = UnitType::Simple;
};

// Event handlers run on the service's control thread, one at a time.
struct ServiceEvents {
  std::function<void()> start, stop, pause, resume, shutdown;
  std::function<void(std::uint32_t code)> custom;
};

struct ServiceRunOptions {
  // Linux only: when false the daemon waits in the created state until it
  // gets SIGUSR2 (the stand-in for the control manager's start request).
  bool autoStart = true;
  // Windows only: when the program was not started by the control manager
  // (run by hand), the system's text for that failure is written to the
  // application event log under the service's name.
  bool logNotUnderManager = false;
};

// Call first thing in main, before any thread exists: on Linux it blocks the
// control signals above in the process, so that only RunService receives them
// (threads created afterwards inherit the mask). Nothing to do on Windows.
void PrepareServiceProcess();

// Runs the service until it is stopped; returns the process exit code.
// On Windows it fails when the program was not started by the control manager
// (kServiceNotUnderManager) or cannot run the service (1).
constexpr int kServiceNotUnderManager = 2;
int RunService(const ServiceDefinition& def, const ServiceEvents& events,
               const ServiceRunOptions& options = {});

// Ends the process at once, from any thread, for a service whose stop cannot
// finish (a step that hangs would otherwise keep the manager waiting for
// ever). The reason is logged (Linux: a line on stderr, which the journal
// keeps; Windows: the application event log under the running service's
// name), the control manager is told that the service stopped with exitCode
// (Windows: as its service-specific exit code; Linux: the process's exit
// code), and no destructor or exit handler runs.
[[noreturn]] void EndServiceProcess(int exitCode, const std::string& reason);

// Registration. message receives a one-line result for the user.
bool InstallService(const ServiceDefinition& def, const std::string& programPath,
                    std::string& message);
bool UninstallService(const ServiceDefinition& def, std::string& message);
bool ServiceExists(const std::string& name);

// Control of an installed service, for administrators and tests.
// control: 1 stop, 2 pause, 3 continue (the service manager's numbering), or a
// custom code 128..255. Windows: the service control manager. Linux: systemctl
// (stop, or kill with SIGUSR1 / SIGUSR2 / SIGRTMIN + code - 128), run without
// a shell ($NXR_SYSTEMCTL when set, else the system's); a code beyond the
// real-time signals is queued with sigqueue as the value of SIGRTMIN to the
// unit's main process (systemctl show -p MainPID), which only root and the
// service's own account may do. False with a message when systemctl is
// missing or refuses, the service does not run, or the signal is refused.
// message receives a one-line result for the user either way.
constexpr std::uint32_t kServiceControlStop = 1;
constexpr std::uint32_t kServiceControlPause = 2;
constexpr std::uint32_t kServiceControlContinue = 3;
bool ControlService(const std::string& name, std::uint32_t control, std::string& message);
// Asks the service manager (systemctl start on Linux) to start the service.
bool StartServiceByName(const std::string& name, std::string& message);

}  // namespace nxr::platform
