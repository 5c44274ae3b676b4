#include "platform/ServiceHost.h"

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/ProgramLog.h"
#include "platform/Text.h"
#include "platform/win32/ServiceRights.h"
#include "platform/win32/Win32.h"

#include <sddl.h>

namespace nxr::platform {
namespace {

// The one service this process runs. The control manager's handler (on the
// dispatcher thread) only queues the control; the service thread, which runs
// ServiceMain, takes the controls one at a time and calls the event handlers.
struct ServiceState {
  const ServiceDefinition* def = nullptr;
  const ServiceEvents* events = nullptr;
  std::string nativeName;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  // The last state reported and its check point; under reportMu, as reports
  // come from the service thread and from the service's own status timer.
  std::mutex reportMu;
  DWORD currentState = SERVICE_START_PENDING;
  DWORD checkPoint = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<DWORD> controls;
  int exitCode = 0;
};

// The running service, for status reports from other threads of the process.
std::mutex gServiceMu;
ServiceState* gService = nullptr;

DWORD AcceptedControls(const ServiceDefinition& def) {
  DWORD accepted = SERVICE_ACCEPT_STOP;
  if (def.acceptPauseContinue) accepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
  if (def.acceptShutdown) accepted |= SERVICE_ACCEPT_SHUTDOWN;
  return accepted;
}

void Report(ServiceState& s, DWORD state, DWORD win32Exit = NO_ERROR, DWORD specificExit = 0) {
  std::lock_guard lock(s.reportMu);
  s.currentState = state;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                       state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  // While a step is in progress, and once stopped, no control is taken.
  st.dwControlsAccepted = pending || state == SERVICE_STOPPED ? 0 : AcceptedControls(*s.def);
  st.dwWin32ExitCode = win32Exit;
  st.dwServiceSpecificExitCode = specificExit;
  st.dwCheckPoint = pending ? ++s.checkPoint : 0;
  st.dwWaitHint = pending ? s.def->waitHintMs : 0;
  if (!pending) s.checkPoint = 0;
  ::SetServiceStatus(s.statusHandle, &st);
}

// The current state again: while a step is pending each report moves its
// check point on, so that the control manager sees the service progress.
bool ReportAgain() {
  std::lock_guard lock(gServiceMu);
  ServiceState* s = gService;
  if (!s || !s->statusHandle) return false;
  DWORD state;
  {
    std::lock_guard reportLock(s->reportMu);
    state = s->currentState;
  }
  if (state == SERVICE_STOPPED) return false;
  Report(*s, state);
  return true;
}

void LogToEventLog(const std::string& source, const std::string& text) {
  HANDLE log = ::RegisterEventSourceW(nullptr, win32::Widen(source, CP_UTF8).c_str());
  if (!log) return;
  win32::ReportEventText(log, EVENTLOG_ERROR_TYPE, text);
  ::DeregisterEventSource(log);
}

void Trace(const std::string& text) { ::OutputDebugStringA(text.c_str()); }

// Runs one event handler; false when it failed (it is traced, not thrown on).
bool Call(const std::function<void()>& fn, const char* what) {
  if (!fn) return true;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    Trace(std::string("service ") + what + " failed: " + e.what());
  } catch (...) {
    Trace(std::string("service ") + what + " failed");
  }
  return false;
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* s = static_cast<ServiceState*>(context);
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;  // the control manager keeps the last status we reported
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_SHUTDOWN:
      break;
    default:
      if (control < 128 || control > 255) return ERROR_CALL_NOT_IMPLEMENTED;
  }
  {
    std::lock_guard lock(s->mu);
    s->controls.push_back(control);
  }
  s->cv.notify_one();
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
  ServiceState& s = *gService;
  s.statusHandle = ::RegisterServiceCtrlHandlerExA(s.nativeName.c_str(), ControlHandler, &s);
  if (!s.statusHandle) {
    s.exitCode = 1;
    return;
  }
  // Under the control manager nobody reads stderr: the log goes to the event log too.
  LogToServiceLog(s.def->name);
  const ServiceEvents& ev = *s.events;
  Report(s, SERVICE_START_PENDING);
  if (!Call(ev.start, "start")) {
    s.exitCode = 1;
    Report(s, SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 1);
    return;
  }
  Report(s, SERVICE_RUNNING);
  bool paused = false;
  for (;;) {
    DWORD control;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return !s.controls.empty(); });
      control = s.controls.front();
      s.controls.pop_front();
    }
    switch (control) {
      case SERVICE_CONTROL_STOP:
        Report(s, SERVICE_STOP_PENDING);
        Call(ev.stop, "stop");
        Report(s, SERVICE_STOPPED);
        return;
      case SERVICE_CONTROL_SHUTDOWN:
        if (!s.def->acceptShutdown) break;
        // The system goes down: the service ends without the stop steps, or
        // stays paused until the stop that follows.
        if (!s.def->shutdownEnds) {
          Report(s, SERVICE_PAUSE_PENDING);
          Call(ev.shutdown, "shutdown");
          paused = true;
          Report(s, SERVICE_PAUSED);
          break;
        }
        Report(s, SERVICE_STOP_PENDING);
        Call(ev.shutdown, "shutdown");
        Report(s, SERVICE_STOPPED);
        return;
      case SERVICE_CONTROL_PAUSE:
        if (paused || !s.def->acceptPauseContinue) break;
        Report(s, SERVICE_PAUSE_PENDING);
        Call(ev.pause, "pause");
        paused = true;
        Report(s, SERVICE_PAUSED);
        break;
      case SERVICE_CONTROL_CONTINUE:
        if (!paused) break;
        Report(s, SERVICE_CONTINUE_PENDING);
        Call(ev.resume, "continue");
        paused = false;
        Report(s, SERVICE_RUNNING);
        break;
      default:
        if (ev.custom) Call([&] { ev.custom(control); }, "control");
        break;
    }
  }
}

// One handle of the service control manager or of a service.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ScHandle& operator=(ScHandle&& o) noexcept {
    if (this != &o) {
      if (h_) ::CloseServiceHandle(h_);
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  SC_HANDLE Get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

const char* StateText(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "starting";
    case SERVICE_STOP_PENDING: return "stopping";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continuing";
    case SERVICE_PAUSE_PENDING: return "pausing";
    case SERVICE_PAUSED: return "paused";
    default: return "in an unknown state";
  }
}

// Waits until the service reaches the wanted state or stops, at most as long
// as a patient administrator would: the service's own wait hints can be long.
// The service takes a control on its own thread, so the state reported right
// after the request may still be the old one.
DWORD AwaitState(SC_HANDLE svc, DWORD wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  SERVICE_STATUS st{};
  for (;;) {
    if (!::QueryServiceStatus(svc, &st)) return SERVICE_STOPPED;
    if (st.dwCurrentState == wanted || st.dwCurrentState == SERVICE_STOPPED) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return st.dwCurrentState;
}

// Opens the named service with the given rights; a message on failure.
bool OpenNamedService(const std::string& name, DWORD rights, ScHandle& scm, ScHandle& svc,
                      std::string& message) {
  scm = ScHandle(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) {
    message = "Cannot open the service control manager: " + win32::ErrorText(::GetLastError());
    return false;
  }
  const std::string native = NativeFromUtf8(name);
  svc = ScHandle(::OpenServiceA(scm.Get(), native.c_str(), rights));
  if (!svc) {
    DWORD err = ::GetLastError();
    message = err == ERROR_SERVICE_DOES_NOT_EXIST
                  ? "Service " + name + " is not installed"
                  : "Cannot open service " + name + ": " + win32::ErrorText(err);
    return false;
  }
  return true;
}

}  // namespace

namespace win32 {
bool ReportServiceStatusAgain() { return ReportAgain(); }
}  // namespace win32

void EndServiceProcess(int exitCode, const std::string& reason) {
  {
    std::lock_guard lock(gServiceMu);
    if (ServiceState* s = gService; s && s->statusHandle) {
      LogToEventLog(s->def->name, reason);
      // Stopped, with our own code: the control manager ends the pending
      // stop instead of waiting for check points that will never come.
      Report(*s, SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(exitCode));
    } else {
      Trace(reason);
    }
  }
  std::fflush(nullptr);
  // Not ExitProcess: the libraries' detach handlers could wait for a lock
  // that the hung thread holds.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(exitCode));
  for (;;) ::Sleep(INFINITE);
}

void PrepareServiceProcess() {}

int RunService(const ServiceDefinition& def, const ServiceEvents& events, const ServiceRunOptions& options) {
  ServiceState state;
  state.def = &def;
  state.events = &events;
  state.nativeName = NativeFromUtf8(def.name);
  {
    std::lock_guard lock(gServiceMu);
    gService = &state;
  }
  SERVICE_TABLE_ENTRYA table[] = {{state.nativeName.data(), ServiceMain}, {nullptr, nullptr}};
  // Returns when the service has stopped; fails at once when the program was
  // not started by the control manager.
  BOOL ok = ::StartServiceCtrlDispatcherA(table);
  DWORD err = ok ? 0 : ::GetLastError();
  {
    std::lock_guard lock(gServiceMu);
    gService = nullptr;
  }
  if (!ok && err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    if (options.logNotUnderManager) LogToEventLog(def.name, win32::ErrorText(err));
    return kServiceNotUnderManager;
  }
  if (!ok) return 1;
  return state.exitCode;
}

bool InstallService(const ServiceDefinition& def, const std::string& programPath,
                    std::string& message) {
  if (programPath.empty() || programPath.find('"') != std::string::npos) {
    message = "Invalid program path: " + Utf8FromNative(programPath);
    return false;
  }
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!scm) {
    message = "Cannot open the service control manager: " + win32::ErrorText(::GetLastError());
    return false;
  }
  // The path in quotes: unquoted, a path with blanks would let the system try
  // "C:\Program.exe" and the like first. Names go in through the wide
  // functions, so that a display name outside the ANSI code page (Cyrillic on
  // a Western system) arrives whole.
  const std::wstring command = L"\"" + win32::Widen(programPath, CP_ACP) + L"\"";
  const std::wstring name = win32::Widen(def.name, CP_UTF8);
  const std::wstring display = win32::Widen(def.displayName.empty() ? def.name : def.displayName, CP_UTF8);
  ScHandle svc(::CreateServiceW(scm.Get(), name.c_str(), display.c_str(), SERVICE_QUERY_STATUS | WRITE_DAC | DELETE,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                command.c_str(), nullptr, nullptr, nullptr,
                                nullptr /* LocalSystem */, nullptr));
  if (!svc) {
    DWORD err = ::GetLastError();
    message = err == ERROR_SERVICE_EXISTS
                  ? "Service " + def.name + " is already installed"
                  : "Cannot install service " + def.name + ": " + win32::ErrorText(err);
    return false;
  }
  // Its rights before anything can start it: the system's default lets
  // every interactive user send the custom codes. A service that cannot get
  // them is removed again rather than left open.
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = NO_ERROR;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(win32::kServiceSecurity, SDDL_REVISION_1, &sd,
                                                              nullptr))
    err = ::GetLastError();
  else if (!::SetServiceObjectSecurity(svc.Get(), DACL_SECURITY_INFORMATION, sd))
    err = ::GetLastError();
  if (sd) ::LocalFree(sd);
  if (err != NO_ERROR) {
    ::DeleteService(svc.Get());
    message = "Cannot set the rights of service " + def.name + " (not installed): " + win32::ErrorText(err);
    return false;
  }
  message = "Service " + def.name + " installed";
  return true;
}

bool UninstallService(const ServiceDefinition& def, std::string& message) {
  ScHandle scm(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) {
    message = "Cannot open the service control manager: " + win32::ErrorText(::GetLastError());
    return false;
  }
  const std::string name = NativeFromUtf8(def.name);
  ScHandle svc(::OpenServiceA(scm.Get(), name.c_str(), DELETE));
  if (!svc) {
    DWORD err = ::GetLastError();
    message = err == ERROR_SERVICE_DOES_NOT_EXIST
                  ? "Service " + def.name + " is not installed"
                  : "Cannot open service " + def.name + ": " + win32::ErrorText(err);
    return false;
  }
  // A running service is removed once it has stopped.
  if (!::DeleteService(svc.Get())) {
    DWORD err = ::GetLastError();
    message = err == ERROR_SERVICE_MARKED_FOR_DELETE
                  ? "Service " + def.name + " is already marked for removal"
                  : "Cannot remove service " + def.name + ": " + win32::ErrorText(err);
    return false;
  }
  message = "Service " + def.name + " removed";
  return true;
}

bool ServiceExists(const std::string& name) {
  ScHandle scm(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_QUERY_LOCK_STATUS));
  if (!scm) return false;
  const std::string native = NativeFromUtf8(name);
  ScHandle svc(::OpenServiceA(scm.Get(), native.c_str(), SERVICE_QUERY_STATUS));
  // A service we may not query exists all the same.
  return svc || ::GetLastError() == ERROR_ACCESS_DENIED;
}

bool ControlService(const std::string& name, std::uint32_t control, std::string& message) {
  DWORD rights;
  const char* what;
  switch (control) {
    case kServiceControlStop: rights = SERVICE_STOP; what = "stop"; break;
    case kServiceControlPause: rights = SERVICE_PAUSE_CONTINUE; what = "pause"; break;
    case kServiceControlContinue: rights = SERVICE_PAUSE_CONTINUE; what = "continue"; break;
    default:
      if (control < 128 || control > 255) {
        message = "Control code " + std::to_string(control) + " is neither stop, pause, continue nor 128..255";
        return false;
      }
      rights = SERVICE_USER_DEFINED_CONTROL;
      what = "control";
  }
  ScHandle scm(nullptr), svc(nullptr);
  if (!OpenNamedService(name, rights | SERVICE_QUERY_STATUS, scm, svc, message)) return false;
  SERVICE_STATUS st{};
  if (!::ControlService(svc.Get(), static_cast<DWORD>(control), &st)) {
    DWORD err = ::GetLastError();
    message = "Service " + name + " refused " + what + " " + std::to_string(control) + ": " +
              win32::ErrorText(err);
    return false;
  }
  if (control > kServiceControlContinue) {
    message = "Control code " + std::to_string(control) + " sent to service " + name;
    return true;
  }
  const DWORD wanted = control == kServiceControlStop    ? SERVICE_STOPPED
                       : control == kServiceControlPause ? SERVICE_PAUSED
                                                         : SERVICE_RUNNING;
  const DWORD state = AwaitState(svc.Get(), wanted);
  message = "Service " + name + " is " + StateText(state);
  return state == wanted;
}

bool StartServiceByName(const std::string& name, std::string& message) {
  ScHandle scm(nullptr), svc(nullptr);
  if (!OpenNamedService(name, SERVICE_START | SERVICE_QUERY_STATUS, scm, svc, message)) return false;
  if (!::StartServiceA(svc.Get(), 0, nullptr)) {
    DWORD err = ::GetLastError();
    message = err == ERROR_SERVICE_ALREADY_RUNNING
                  ? "Service " + name + " is already running"
                  : "Cannot start service " + name + ": " + win32::ErrorText(err);
    return false;
  }
  const DWORD state = AwaitState(svc.Get(), SERVICE_RUNNING);
  message = "Service " + name + " is " + StateText(state);
  return state == SERVICE_RUNNING;
}

}  // namespace nxr::platform
