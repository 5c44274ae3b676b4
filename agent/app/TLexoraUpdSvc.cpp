#include "agent/app/TLexoraUpdSvc.h"

#include <future>

#include "agent/engine/RegistrySettings.h"
#include "agent/engine/store/StateFiles.h"
#include "agent/engine/Common.h"
#include "agent/engine/base/TextUtil.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/ControlFile.h"
#include "common/ByteStream.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/ServiceNotify.h"

namespace nxr::app {

namespace {

// A pass that was given up never writes its end: a record that still shows
// it in progress is made to say "cancelled", with its update and counts, as
// the pass itself would have on a stop. A record the pass ended with, or one
// that is missing, is left alone.
bool MarkUnfinishedPassCancelled() {
  const std::string path = shell::DownloadStateFilePath();
  if (path.empty()) return false;
  const auto bytes = platform::ReadRegularFile(path, 64);
  if (!bytes || bytes->size() < 24) return false;
  ByteStream s(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
  const std::int32_t state = s.ReadI32();
  const std::int32_t updateId = s.ReadI32();
  const std::int64_t totalBytes = s.ReadI64();
  const std::int64_t doneBytes = s.ReadI64();
  if (state != engine::kStateProgress) return false;
  return engine::WriteDownloadState(path, engine::kStateCancelled, updateId, doneBytes, totalBytes);
}

}  // namespace

platform::ServiceDefinition UpdServiceDefinition() {
  platform::ServiceDefinition def;
  def.name = kUpdServiceName;
  def.displayName = kUpdServiceDisplayName;
  def.acceptPauseContinue = true;
  def.acceptShutdown = true;
  def.waitHintMs = kUpdServiceWaitHintMs;
  def.shutdownEnds = true;
  def.unitType = platform::ServiceDefinition::UnitType::Notify;
  return def;
}

TLexoraUpdSvc::TLexoraUpdSvc(platform::OwnerLoop& mainLoop, std::string programPath,
                             shell::TUpdateEngineFactory engineFactory, platform::NotifyHandle reportTo,
                             TStopBound stopBound)
    : loop_(mainLoop),
      programPath_(std::move(programPath)),
      factory_(BehindGate(std::move(engineFactory), gate_)),
      reportTo_(reportTo),
      stopBound_(std::move(stopBound)),
      watch_([&mainLoop](platform::FileWatch::Task t) { mainLoop.Post(std::move(t)); },
             [this] { ControlFileChanged(); }),
      statusTimer_(std::chrono::milliseconds(kUpdServiceWaitHintMs), [this] {
        // The manager keeps hearing from the service; while it stops, each
        // report also moves the stop's deadline two rhythms ahead.
        static const char* const kStates[] = {"starting", "running", "paused", "stopping"};
        std::string lines = std::string("STATUS=") + kStates[state_.load()] + "\n";
        if (state_.load() == 3)
          lines += "EXTEND_TIMEOUT_USEC=" + std::to_string(2ull * kUpdServiceWaitHintMs * 1000) + "\n";
        Report(lines);
      }) {
  engine::StopRequested = false;
}

TLexoraUpdSvc::~TLexoraUpdSvc() {
  statusTimer_.Stop();
  watch_.Stop();
}

void TLexoraUpdSvc::Report(const std::string& lines) { platform::NotifyServiceManager(lines); }

void TLexoraUpdSvc::OnMain(const std::function<void()>& fn) {
  if (loop_.IsOwnerThread()) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  loop_.Post([fn, done] {
    try {
      fn();
    } catch (...) {
      // Each step swallows its own errors; the event still reports.
    }
    done->set_value();
  });
  result.wait();
}

bool TLexoraUpdSvc::OnMainWithin(const std::function<void()>& fn, std::chrono::steady_clock::time_point deadline,
                                 std::shared_future<void>& finished) {
  auto done = std::make_shared<std::promise<void>>();
  finished = done->get_future().share();
  if (loop_.IsOwnerThread()) {
    fn();
    done->set_value();
    return true;
  }
  loop_.Post([fn, done] {
    try {
      fn();
    } catch (...) {
      // Each step swallows its own errors; the event still reports.
    }
    done->set_value();
  });
  return finished.wait_until(deadline) == std::future_status::ready;
}

void TLexoraUpdSvc::GiveUpStop() {
  // The manager is no longer asked for more time.
  statusTimer_.Stop();
  const bool marked = MarkUnfinishedPassCancelled();
  const std::string reason =
      "NXUpdApp: the update worker did not end within " + std::to_string(stopBound_.Bound.count()) +
      " ms of the stop request; the service ends without it" +
      (marked ? " (its unfinished pass is recorded as cancelled)" : "");
  Report("STATUS=stop given up\n");
  if (stopBound_.GiveUp)
    stopBound_.GiveUp(reason);
  else
    platform::EndServiceProcess(kUpdServiceStopGivenUpExitCode, reason);
}

void TLexoraUpdSvc::EnsureWorker() {
  shell::EnsureWorker(worker_, [this] {
    shell::TClassUpdAppThread::TEnvironment environment;
    environment.Folders = shell::TFolderOwner::Service;
    return std::make_unique<shell::TClassUpdAppThread>(reportTo_, std::string(), programPath_, factory_,
                                                       std::move(environment));
  });
}

platform::ServiceEvents TLexoraUpdSvc::Events() {
  platform::ServiceEvents e;
  e.start = [this] { Start(); };
  e.stop = [this] { Stop(); };
  e.pause = [this] { Pause(); };
  e.resume = [this] { Continue(); };
  e.shutdown = [this] { Shutdown(); };
  e.custom = [this](std::uint32_t code) { Custom(code); };
  return e;
}

void TLexoraUpdSvc::Start() {
  engine::StopRequested = false;
  // The folders are the service's own before the worker or the control file
  // touches them (a folder moved aside would take the control file along).
  OnMain([] {
    engine::TLocationInfo checked;
    shell::BuildLocations(checked, std::string(), shell::TFolderOwner::Service);
  });
  OnMain([this] { EnsureWorker(); });
  state_ = 1;
  statusTimer_.Start();
  OnMain([this] {
    const std::string path = engine::GetControlFilePath();
    engine::EnsureFileExists(path);
    // Other programs of the installation, run by any user, command the
    // service through this file: they may write it, nothing else there.
    std::string refusal;
    if (!path.empty() && platform::FileExists(path) && !platform::OpenFileToUsersForWriting(path, refusal))
      engine::LogLine("the control file stays closed to users: " + refusal);
    watch_.Start(path);
  });
  Report("READY=1\nSTATUS=running\n");
}

void TLexoraUpdSvc::Stop() {
  state_ = 3;
  Report("STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=" + std::to_string(2ull * kUpdServiceWaitHintMs * 1000) +
         "\n");
  statusTimer_.Start();
  // Each step runs on the main loop; together they get the stop bound.
  const auto deadline = std::chrono::steady_clock::now() + stopBound_.Bound;
  bool gaveUp = false;
  auto step = [&](const std::function<void()>& fn) {
    if (gaveUp) {
      OnMain(fn);
      return;
    }
    std::shared_future<void> finished;
    if (OnMainWithin(fn, deadline, finished)) return;
    gaveUp = true;
    GiveUpStop();  // the process ends here, unless a test's hook returns
    finished.wait();
  };
  step([this] { watch_.Stop(); });
  engine::StopRequested = true;
  engine::WakeEvent.Set();
  // A pass held by a pause ends instead of starting.
  gate_->Cancel();
  step([this] { shell::EndWorker(worker_); });
  statusTimer_.Stop();
  Report("STATUS=stopped\n");
}

void TLexoraUpdSvc::Pause() {
  statusTimer_.Stop();
  engine::StopRequested = true;
  engine::WakeEvent.Set();
  gate_->Hold();
  state_ = 2;
  Report("STATUS=paused\n");
}

void TLexoraUpdSvc::Continue() {
  state_ = 1;
  statusTimer_.Start();
  engine::StopRequested = false;
  gate_->Release();
  Report("STATUS=running\n");
}

void TLexoraUpdSvc::Shutdown() {
  // The system goes down: the service ends without its stop steps.
  Report("STOPPING=1\nSTATUS=system shutdown\n");
}

void TLexoraUpdSvc::Custom(std::uint32_t code) {
  OnMain([this, code] { DoCustom(code); });
}

void TLexoraUpdSvc::DoCustom(std::uint32_t code) {
  switch (static_cast<std::int32_t>(code)) {
    case engine::UPD_CMD_START:
      engine::StopRequested = false;
      if (!worker_ || !worker_->Running()) EnsureWorker();
      worker_->Post(engine::UPD_CMD_START, 1);
      break;
    case engine::UPD_CMD_STOP:
      engine::StopRequested = true;
      engine::WakeEvent.Set();
      if (worker_) worker_->Post(engine::UPD_CMD_STOP, 0);
      break;
    case engine::UPD_CMD_RELOAD:
      if (worker_ && worker_->Running())
        worker_->Post(engine::UPD_CMD_RELOAD, 0);
      else
        EnsureWorker();
      break;
    default:
      break;
  }
}

void TLexoraUpdSvc::ControlFileChanged() {
  try {
    const std::string path{engine::TrimBlanks(watch_.Path())};
    if (path.empty()) return;
    const auto command = shell::ReadControlFile(path);
    if (!command) return;
    // The service steers by every user's command and leaves 253 to the tray.
    if (command->Command == engine::UPD_CMD_START || command->Command == engine::UPD_CMD_STOP ||
        command->Command == engine::UPD_CMD_RELOAD)
      DoCustom(static_cast<std::uint32_t>(command->Command));
  } catch (...) {
    // A control file that cannot be read drops its command.
  }
}

}  // namespace nxr::app
