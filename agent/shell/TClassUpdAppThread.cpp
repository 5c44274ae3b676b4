/*
 * Runs the update worker. The constructor starts a thread whose Body builds the schedule once and
 * then handles queued commands until WM_QUIT or Terminate. BuildSchedule turns the settings file
 * into one cron timer per schedule text, or else a single interval timer, and each tick posts
 * UPD_CMD_START back to the queue. Pass rebuilds the folder locations, configures the engine and
 * starts the XML or HTTP downloader. The timer thread shares tickIniFile_ and schedule_ with the
 * worker, each under its own mutex, besides the atomic flags; CleanUp runs at most once, from
 * WaitFor or the destructor.
 */
#include "agent/shell/TClassUpdAppThread.h"

#include <chrono>
#include <ctime>
#include <random>

#include "agent/engine/store/StateFiles.h"
#include "agent/engine/Common.h"
#include "agent/engine/pass/TPassRecord.h"
#include "agent/engine/base/TextUtil.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/TimerMan.h"
#include "platform/Locale.h"

namespace nxr::shell {

namespace {

// Every copy of the returned function shares one generator and one mutex. The lock is needed
// because IntervalMs draws on the worker's thread while Tick's ParityAllows draws on the timer
// service's thread.
TRandomDraw ClockSeededDraw() {
  struct Source {
    std::mutex mutex;
    std::mt19937 generator{static_cast<std::mt19937::result_type>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count())};
  };
  auto source = std::make_shared<Source>();
  return [source](int lo, int hi) {
    std::lock_guard lock(source->mutex);
    return std::uniform_int_distribution<int>(lo, hi)(source->generator);
  };
}

int TodaysDayOfMonth() { return platform::LocalTimeOf(std::time(nullptr)).tm_mday; }

}  // namespace

TClassUpdAppThread::TClassUpdAppThread(platform::NotifyHandle window, const std::string& tempFolder,
                                       const std::string& programPath, const TUpdateEngineFactory& engineFactory,
                                       TEnvironment environment)
    : window_(window),
      tempFolder_(engine::TrimBlanks(tempFolder)),
      programPath_(programPath),
      env_(std::move(environment)) {
  engine_ = engineFactory(window_);
  settings_.IntervalHours = 0;
  settings_.IntervalMinutes = 0;
  settings_.Proxy = &proxy_;
  locations_.LogFile = LogFileFor(programPath_);
  if (!env_.Draw) env_.Draw = ClockSeededDraw();
  if (!env_.DayOfMonth) env_.DayOfMonth = TodaysDayOfMonth;
  // This interval stays in use whenever the settings give no positive hours or minutes.
  interval_ = IntervalMs(0, 0, env_.Draw);
  thread_ = std::thread([this] { Body(); });
}

TClassUpdAppThread::~TClassUpdAppThread() {
  if (thread_.joinable()) {
    Terminate();
    WaitFor();
  }
  // CleanUp is guarded by cleanedUp_, so it does nothing after an earlier WaitFor.
  CleanUp();
}

bool TClassUpdAppThread::Post(std::int32_t command, std::intptr_t lParam) const {
  return PostThreadMessage(queue_.Id(), engine::WM_UPD_WORKER, static_cast<std::uintptr_t>(command), lParam);
}

void TClassUpdAppThread::Terminate() {
  // The flag is set before posting, so the loop stops after the message it is handling even if
  // WM_QUIT waits behind others.
  terminated_ = true;
  PostThreadMessage(queue_.Id(), WM_QUIT, 0, 0);
}

void TClassUpdAppThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
  CleanUp();
}

TClassUpdAppThread::TScheduleInfo TClassUpdAppThread::Schedule() const {
  std::lock_guard lock(scheduleLock_);
  return schedule_;
}

void TClassUpdAppThread::Body() {
  try {
    BuildSchedule();
  } catch (...) {
    // A schedule that cannot be built leaves the worker without timers; it still obeys commands.
  }
  // Running becomes true only after the first schedule build, whether or not that build succeeded.
  running_ = true;
  while (!terminated_) {
    const TThreadMessage msg = queue_.Get();
    if (msg.Message == WM_QUIT) break;
    if (msg.Message == engine::WM_UPD_WORKER) Handle(msg.WParam, msg.LParam);
    // Every message but WM_QUIT is counted, ignored ones included, so QueueDrained can compare the
    // count with the queue's posted count.
    ++handled_;
  }
  ended_ = true;
}

void TClassUpdAppThread::Handle(std::uintptr_t command, std::intptr_t lParam) {
  // Every step swallows its own errors: the worker waits for the next command.
  try {
    switch (command) {
      case engine::UPD_CMD_RELOAD: BuildSchedule(); break;
      case engine::UPD_CMD_STOP: StopPass(); break;
      // lParam 1 forces a pass even when updates are disabled; ticks post 0.
      case engine::UPD_CMD_START: Pass(lParam == 1); break;
      default: break;
    }
  } catch (...) {
  }
}

void TClassUpdAppThread::RemoveTimers() {
  for (TTimer* t : timers_) {
    DisableTimer(t);
    DeleteTimer(t);
  }
  timers_.clear();
}

void TClassUpdAppThread::BuildSchedule() {
  RemoveTimers();
  TScheduleInfo info;
  info.IntervalMode = intervalMode_;
  info.IntervalMs = interval_;
  // Captures info by reference and publishes whatever has been set so far, with the timer count at
  // that moment. Early returns therefore publish zero timers, since RemoveTimers ran first.
  auto publish = [&] {
    info.TimerCount = timers_.size();
    std::lock_guard lock(scheduleLock_);
    schedule_ = info;
  };

  // Locations are built only once, and never while a pass runs, so the folder holds a running pass
  // depends on stay in place.
  if (!locationsReady_ && !PassRunning()) {
    engine::TLocationInfo built = locations_;
    if (!BuildLocations(built, tempFolder_, env_.Folders, &folderHolds_)) {
      publish();
      return;
    }
    locations_ = built;
    locationsReady_ = true;
    std::lock_guard lock(tickLock_);
    // Tick reads this copy from the timer service's thread, hence the lock.
    tickIniFile_ = locations_.IniFile;
  }
  ReadUpdateSettings(locations_.IniFile, settings_, proxy_);
  if (!settings_.Enabled) {
    publish();
    return;
  }

  auto tick = [this](TTimer*, std::intptr_t, std::intptr_t) { Tick(); };
  const auto texts = ReadTaskSchedules(locations_.IniFile);
  for (std::size_t i = 0; i < texts.size(); ++i)
    timers_.push_back(AddCronTimer(texts[i], 0, false, static_cast<std::intptr_t>(i), 0, tick));
  if (!timers_.empty()) {
    intervalMode_ = false;
    info.CronTexts = texts;
  } else {
    const auto parts = ClampIntervalParts(settings_.IntervalHours, settings_.IntervalMinutes);
    // When hours and minutes are both zero after clamping, the previous interval_ is kept, for
    // example the one drawn at construction.
    if (parts.Hours > 0 || parts.Minutes > 0) interval_ = IntervalMs(parts.Hours, parts.Minutes, env_.Draw);
    timers_.push_back(AddIntervalTimer(interval_, 0, false, 0, 0, tick));
    intervalMode_ = true;
  }
  info.IntervalMode = intervalMode_;
  info.IntervalMs = interval_;
  // Timers are enabled only after intervalMode_, which Tick reads, has been set.
  for (TTimer* t : timers_) EnableTimer(t);
  publish();
}

void TClassUpdAppThread::Tick() {
  if (engine_->Busy(TUpdateEngine::Xml) || engine_->Busy(TUpdateEngine::Http)) return;
  if (intervalMode_) {
    std::string ini;
    {
      std::lock_guard lock(tickLock_);
      ini = tickIniFile_;
    }
    const std::int32_t sn = ReadSettingsInt(ini, "SN", "value", 0);
    // In interval mode, the installation number SN and the day of the month decide through
    // ParityAllows whether this tick runs a pass; cron ticks skip this check.
    if (!ParityAllows(sn, env_.DayOfMonth(), env_.Draw)) return;
  }
  // lParam 0 marks the pass as not forced, so Pass skips it when the settings are disabled.
  Post(engine::UPD_CMD_START, 0);
}

void TClassUpdAppThread::PostToOwner(std::uint32_t message) const { engine::PostToWindow(window_, message); }

bool TClassUpdAppThread::PassRunning() const {
  return engine_ && (engine_->Busy(TUpdateEngine::Xml) || engine_->Busy(TUpdateEngine::Http));
}

void TClassUpdAppThread::Pass(bool forced) {
  // A pass still running goes on with the folders it was given, held as
  // they were checked, and reads its downloader's settings until it is
  // over: nothing of them is touched (the holds are not dropped and taken
  // again), and a second downloader is not set to work on the same folders.
  if (PassRunning()) return;
  engine::TLocationInfo built = locations_;
  // Unlike BuildSchedule, every pass rebuilds the locations and takes the folder holds afresh.
  locationsReady_ = BuildLocations(built, tempFolder_, env_.Folders, &folderHolds_);
  locations_ = built;
  {
    std::lock_guard lock(tickLock_);
    tickIniFile_ = locations_.IniFile;
  }
  if (!locationsReady_) {
    PostToOwner(engine::WM_UPD_NO_REGISTRY);
    PostToOwner(engine::WM_UPD_ERROR_ICON);
    engine::WriteDownloadState(locations_.DownloadStateFile, engine::kStateNoRegistry, -1, 0, 0);
    engine::RecordPassOutcome(locations_.DownloadStateFile, engine::kStateNoRegistry,
                              "the registry has no UpgradesFolder or IniFile value, or the folders are refused");
    return;
  }
  ReadUpdateSettings(locations_.IniFile, settings_, proxy_);
  // The engine is configured even when the pass then stops because the settings are disabled.
  engine_->SetLocations(locations_);
  engine_->SetHttpConnection(proxy_, settings_.BandwidthLimit);
  if (!settings_.Enabled && !forced) return;

  if (settings_.Mode == kModeChoose) {
    // A stop that came before this pass is not a stop of it (the downloaders
    // clear the flag as they start, too); one that comes during the probes
    // is: the owner sets the flag before it posts its command.
    engine::StopRequested = false;
    PostToOwner(engine::WM_UPD_STARTED);
    const bool reachable = engine_->ManifestReachable();
    // The connection probe runs only when the manifest cannot be reached and no stop has come.
    const bool connects = !reachable && !engine::StopRequested && engine_->CanConnect();
    if (engine::StopRequested) {
      // Probes cut short by a stop say nothing about the server: the pass
      // ends as a cancelled one, as the downloaders' own do.
      PostToOwner(engine::WM_UPD_CANCELLED);
      engine::WriteDownloadState(locations_.DownloadStateFile, engine::kStateCancelled, -1, 0, 0);
      engine::RecordPassOutcome(locations_.DownloadStateFile, engine::kStateCancelled, {});
      return;
    }
    if (reachable) {
      // Overwriting Mode makes StopPass stop only the chosen downloader until the settings are
      // read again.
      settings_.Mode = kModeXml;
    } else if (connects) {
      settings_.Mode = kModeHttp;
    } else if (engine_->EndProbesOnCertificate()) {
      return;
    } else {
      PostToOwner(engine::WM_UPD_ERROR_ICON);
      PostToOwner(engine::WM_UPD_NO_CONNECTION);
      engine::WriteDownloadState(locations_.DownloadStateFile, engine::kStateNoServer, -1, 0, 0);
      engine::RecordPassOutcome(locations_.DownloadStateFile, engine::kStateNoServer, engine_->ProbeCause());
      return;
    }
  }
  engine_->Start(settings_.Mode == kModeXml ? TUpdateEngine::Xml : TUpdateEngine::Http, settings_.IgnoreState);
}

void TClassUpdAppThread::StopPass() {
  const std::uint8_t mode = settings_.Mode;
  // kModeChoose stops both downloaders, and each stop has its own try so that a failing one does
  // not skip the other.
  if (mode == kModeXml || mode == kModeChoose) {
    try {
      engine_->StopXml();
    } catch (...) {
    }
  }
  if (mode == kModeHttp || mode == kModeChoose) {
    try {
      engine_->AbortHttp();
    } catch (...) {
    }
  }
}

void TClassUpdAppThread::CleanUp() {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  try {
    // Tick dereferences engine_ without a check, so the timers are removed before the engine is
    // freed.
    RemoveTimers();
  } catch (...) {
  }
  try {
    engine_.reset();
  } catch (...) {
  }
  running_ = false;
}

void EndWorker(std::unique_ptr<TClassUpdAppThread>& worker) {
  if (!worker) return;
  worker->Terminate();
  worker->WaitFor();
  worker.reset();
}

void EnsureWorker(std::unique_ptr<TClassUpdAppThread>& worker,
                  const std::function<std::unique_ptr<TClassUpdAppThread>()>& create) {
  if (worker && !worker->Ended()) return;
  EndWorker(worker);
  worker = create();
}

}  // namespace nxr::shell
