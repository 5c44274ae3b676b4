#pragma once
// The agent's service shape: the service "LexoraUpdSvc". It owns the update
// worker (created with no window, so the engine reports nothing but the
// download state file), passes the service manager's requests to it and obeys
// the control file "downloadcomm.log" (commands 252, 254, 255; the user name
// in the file is not read and 253 is ignored).
//
// Threads:
//  - the service events (Start, Stop, Pause, Continue, Shutdown, Custom) run on
//    the service's control thread, one at a time. Whatever creates, commands
//    or ends the worker runs on the main thread's owner loop (the loop of the
//    HTTP downloader's transfers and the downloaders' timers); an event posts
//    those steps there and waits for them, so the main loop must be running;
//  - the control-file watch reports on the main loop;
//  - the status timer reports on a thread of its own every wait hint.
// Stop ends the worker on the main loop: the XML downloader's pass sees
// StopRequested and WakeEvent and ends without needing that loop, and the
// status timer keeps reporting while it does. The manager is kept waiting no
// longer than the stop bound: a worker that has not ended by then is given
// up, the download state record of its unfinished pass says cancelled, the
// reports stop and the process ends (see TStopBound).
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "agent/app/THoldableEngine.h"
#include "agent/app/TStatusTimer.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/TClassUpdAppThread.h"
#include "platform/FileWatch.h"
#include "platform/NotifyTarget.h"
#include "platform/OwnerLoop.h"
#include "platform/ServiceHost.h"

namespace nxr::app {

using shell::kUpdServiceName;
inline constexpr const char* kUpdServiceDisplayName = "Nexarel Загрузка обновлений";
inline constexpr std::uint32_t kUpdServiceWaitHintMs = 2000;
// How long a stop may wait for the worker to end. Well within the time systemd
// and the control manager give a stopping service on their own, so that the
// service, not the manager, decides what is kept.
inline constexpr std::chrono::milliseconds kUpdServiceStopBound{30000};
// The exit code of a process whose stop was given up.
inline constexpr int kUpdServiceStopGivenUpExitCode = 1;

// What a stop that cannot finish does. The default ends the process through
// platform::EndServiceProcess with the reason as its log line; tests hand in a
// shorter bound and a hook that returns, after which Stop waits for the worker
// without bound.
struct TStopBound {
  std::chrono::milliseconds Bound = kUpdServiceStopBound;
  std::function<void(const std::string& reason)> GiveUp;
};

// The service's settings for registration and for running.
platform::ServiceDefinition UpdServiceDefinition();

class TLexoraUpdSvc {
 public:
  // The service's create event. engineFactory makes the worker's downloaders
  // on mainLoop; reportTo is the notify target of the worker (0 in the
  // service shape; a console reporter with --console).
  TLexoraUpdSvc(platform::OwnerLoop& mainLoop, std::string programPath, shell::TUpdateEngineFactory engineFactory,
                platform::NotifyHandle reportTo = 0, TStopBound stopBound = {});
  // The destroy event: frees the watch. The worker must have been ended (Stop).
  ~TLexoraUpdSvc();
  TLexoraUpdSvc(const TLexoraUpdSvc&) = delete;
  TLexoraUpdSvc& operator=(const TLexoraUpdSvc&) = delete;

  // Service events (control thread).
  void Start();
  void Stop();
  void Pause();
  void Continue();
  void Shutdown();
  void Custom(std::uint32_t code);

  // The events for RunService.
  platform::ServiceEvents Events();

  // Main loop: the control file changed.
  void ControlFileChanged();

 private:
  void OnMain(const std::function<void()>& fn);
  // Posts fn to the main loop and waits for it until deadline; false when it
  // has not finished by then (it still runs to its end on the main loop, and
  // `finished` becomes ready when it has).
  bool OnMainWithin(const std::function<void()>& fn, std::chrono::steady_clock::time_point deadline,
                    std::shared_future<void>& finished);
  void GiveUpStop();  // control thread
  void DoCustom(std::uint32_t code);  // main loop
  void EnsureWorker();                // main loop
  void Report(const std::string& lines);

  platform::OwnerLoop& loop_;
  const std::string programPath_;
  std::shared_ptr<THoldGate> gate_ = std::make_shared<THoldGate>();
  shell::TUpdateEngineFactory factory_;
  const platform::NotifyHandle reportTo_;
  const TStopBound stopBound_;
  std::unique_ptr<shell::TClassUpdAppThread> worker_;  // main loop
  platform::FileWatch watch_;                          // main loop
  TStatusTimer statusTimer_;
  std::atomic<int> state_{0};  // 0 starting, 1 running, 2 paused, 3 stopping
};

}  // namespace nxr::app
