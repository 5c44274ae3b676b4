#include "tools/nxupd-pass/UpdatePass.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "agent/engine/store/StateFiles.h"
#include "agent/engine/Common.h"
#include "agent/engine/pass/TPassRecord.h"
#include "agent/engine/pass/TSocketDownloader.h"
#include "agent/engine/pass/TXmlDownloader.h"
#include "agent/engine/WindowMessages.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/NotifyTarget.h"
#include "platform/OwnerLoop.h"
#include "tools/nxupd-pass/PassLocations.h"

namespace nxr::tools {

using namespace nxr::engine;

const char* UpdatePass::MessageName(std::uint32_t message) {
  switch (message) {
    case WM_UPD_STARTED: return "WM_UPD_STARTED";
    case WM_UPD_IDLE: return "WM_UPD_IDLE";
    case WM_UPD_EXIT: return "WM_UPD_EXIT";
    case WM_UPD_HIDE: return "WM_UPD_HIDE";
    case WM_UPD_COMMAND: return "WM_UPD_COMMAND";
    case WM_UPD_PROGRESS: return "WM_UPD_PROGRESS";
    case WM_UPD_ERROR_ICON: return "WM_UPD_ERROR_ICON";
    case WM_UPD_NO_REGISTRY: return "WM_UPD_NO_REGISTRY";
    case WM_UPD_FAILED: return "WM_UPD_FAILED";
    case WM_UPD_ALL_LOADED: return "WM_UPD_ALL_LOADED";
    case WM_UPD_CANCELLED: return "WM_UPD_CANCELLED";
    case WM_UPD_NO_CONNECTION: return "WM_UPD_NO_CONNECTION";
    case WM_UPD_READY: return "WM_UPD_READY";
    case WM_UPD_WORKER: return "WM_UPD_WORKER";
    case WM_UPD_INCOMPLETE: return "WM_UPD_INCOMPLETE";
    default: return "";
  }
}

UpdatePass::UpdatePass(PassOptions options, Listener listener)
    : options_(std::move(options)), listener_(std::move(listener)) {}

bool UpdatePass::Cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  return cancelHook_ ? cancelHook_() : true;
}

namespace {

// The download state record lies in a folder that others may write: a
// regular file only, never a FIFO that would hold the pass (32 bytes; a
// few KiB at most are read).
std::optional<std::string> ReadStateRecord(const std::string& path) {
  return platform::ReadRegularFile(path, 4096);
}

// The worker's queue: the commands that reach it while, or after, it runs
// the pass. Only the stop command and the end of the worker are needed here.
enum class WorkerCommand { Stop, Quit };

struct WorkerQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<WorkerCommand> commands;
  int pushed = 0;         // stop commands handed over (under mutex)
  bool finished = false;  // the pass is over: no more stop commands (under mutex)

  void Push(WorkerCommand c) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(c);
    }
    cv.notify_one();
  }
  WorkerCommand Take() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return !commands.empty(); });
    WorkerCommand c = commands.front();
    commands.pop_front();
    return c;
  }
};

std::optional<std::int32_t> StateOf(const std::optional<std::string>& record) {
  if (!record || record->size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>((*record)[i]);
  return static_cast<std::int32_t>(v);
}

struct Unregister {
  platform::NotifyHandle handle;
  ~Unregister() { platform::UnregisterNotifyTarget(handle); }
};

}  // namespace

PassResult UpdatePass::Run() {
  platform::OwnerLoop loop;
  const platform::NotifyHandle window = platform::RegisterNotifyTarget(
      [this](const platform::NotifyMessage& m, bool) -> std::intptr_t {
        PassMessage pm;
        pm.Message = m.message;
        const TDownloadProgressRecord p = DownloadProgress.Load();
        pm.UpdateId = p.UpdateId;
        pm.TotalBytes = p.TotalBytes;
        pm.DoneBytes = p.DoneBytes;
        std::lock_guard lock(mutex_);
        seen_.push_back(m.message);
        if (listener_) listener_(pm);
        return 0;
      });
  Unregister unregister{window};

  TLocationInfo locations;
  bool locationsReady = true;
  if (options_.UpgradesFolder)
    locations = LocationsForFolders(*options_.UpgradesFolder, options_.PartsFolder);
  else
    locationsReady = BuildLocationsFromRegistry(locations, options_.PartsFolder);
  if (options_.TrustKeys) locations.TrustKeys = *options_.TrustKeys;
  if (options_.TrustThreshold) locations.TrustThreshold = *options_.TrustThreshold;
  if (options_.TrustSite) locations.TrustSite = *options_.TrustSite;
  if (options_.CaFile) locations.TrustCaFile = *options_.CaFile;
  if (options_.TrustStateFile) {
    locations.TrustStateFile = *options_.TrustStateFile;
  } else if (TrustWanted(locations.TrustSettings())) {
    std::string refusal;
    if (const auto folder = platform::PrivateTempFolder(refusal))
      locations.TrustStateFile = *folder + std::string(kTrustStateName);
  }
  const std::optional<std::string> recordBefore =
      locations.DownloadStateFile.empty() ? std::nullopt
                                          : ReadStateRecord(locations.DownloadStateFile);

  TXmlDownloader xml(window, loop, options_.Timing);
  TSocketDownloader sock(window, loop, options_.Timing);
  // Why the probes or the pass failed, as the downloaders noted it (the
  // probes' cause stays theirs when no pass follows).
  auto downloadersCause = [&xml, &sock] { return xml.PassCause().empty() ? sock.PassCause() : xml.PassCause(); };
  xml.ManifestUrls = options_.ManifestUrls;
  sock.ManifestUrls = options_.ManifestUrls;

  WorkerQueue queue;
  bool passReturned = false;  // owner thread
  int stopsDone = 0;          // owner thread
  {
    std::lock_guard lock(mutex_);
    cancelHook_ = [&queue] {
      std::lock_guard qlock(queue.mutex);
      if (queue.finished) return false;
      StopRequested = true;
      WakeEvent.Set();
      ++queue.pushed;
      queue.commands.push_back(WorkerCommand::Stop);
      queue.cv.notify_one();
      return true;
    };
    if (cancelled_) cancelHook_();
  }

  std::thread worker([&] {
    int keptMode = options_.Mode;
    try {
      if (cancelled_) {
        // Cancelled before it began: the stop command alone reports it.
      } else if (!locationsReady) {
        PostToWindow(window, WM_UPD_NO_REGISTRY);
        PostToWindow(window, WM_UPD_ERROR_ICON);
        WriteDownloadState(locations.DownloadStateFile, kStateNoRegistry, -1, 0, 0);
        RecordPassOutcome(locations.DownloadStateFile, kStateNoRegistry,
                          "the registry has no UpgradesFolder or IniFile value, or the folders are refused");
      } else {
        xml.Locations = locations;
        sock.Locations = locations;
        sock.ProxyParams.Assign(&options_.Proxy);
        sock.BandwidthLimit = options_.BandwidthLimit;
        int mode = options_.Mode;
        bool chosen = true;
        if (mode == 2) {
          PostToWindow(window, WM_UPD_STARTED);
          if (xml.ManifestReachable()) {
            mode = 0;
          } else if (sock.CanConnect()) {
            mode = 1;
          } else if (xml.EndProbesOnCertificate() || sock.EndProbesOnCertificate()) {
            chosen = false;
          } else {
            PostToWindow(window, WM_UPD_ERROR_ICON);
            PostToWindow(window, WM_UPD_NO_CONNECTION);
            WriteDownloadState(locations.DownloadStateFile, kStateNoServer, -1, 0, 0);
            RecordPassOutcome(locations.DownloadStateFile, kStateNoServer, downloadersCause());
            chosen = false;
          }
        }
        if (chosen && !cancelled_) {
          keptMode = mode;
          if (mode == 0) {
            xml.IgnoreState = options_.IgnoreState;
            xml.Start();
          } else {
            sock.IgnoreState = options_.IgnoreState;
            sock.Start();
          }
        }
      }
    } catch (const std::exception&) {
      // As in the agent: an error inside a pass ends it silently.
    }
    // Posted, so that the HTTP downloader's start (posted by its Start) is
    // on the owner thread before the pass is taken to be over.
    loop.Post([&passReturned] { passReturned = true; });
    for (;;) {
      if (queue.Take() == WorkerCommand::Quit) break;
      try {
        if (keptMode == 0 || keptMode == 2) xml.Stop();
        if (keptMode == 1 || keptMode == 2) sock.Abort(true);
      } catch (const std::exception&) {
        // Swallowed like every error of a stop.
      }
      loop.Post([&stopsDone] { ++stopsDone; });
    }
  });

  loop.RunUntil([&] {
    if (!passReturned || sock.IsBusy()) return false;
    std::lock_guard lock(queue.mutex);
    if (stopsDone != queue.pushed) return false;
    queue.finished = true;
    return true;
  });
  {
    std::lock_guard lock(mutex_);
    cancelHook_ = nullptr;
  }
  queue.Push(WorkerCommand::Quit);
  worker.join();
  // Where the notify target is a window of this thread (Windows), the last
  // messages of the pass wait in its queue: one more turn of the loop takes
  // them, as they were posted before this.
  bool flushed = false;
  loop.Post([&flushed] { flushed = true; });
  loop.RunUntil([&flushed] { return flushed; });

  // The outcome: what the pass wrote into the download state record, or,
  // when it wrote nothing, what its messages said.
  const std::optional<std::string> recordAfter =
      locations.DownloadStateFile.empty() ? std::nullopt
                                          : ReadStateRecord(locations.DownloadStateFile);
  const std::optional<std::int32_t> state =
      recordAfter != recordBefore ? StateOf(recordAfter) : std::nullopt;
  std::vector<std::uint32_t> seen;
  {
    std::lock_guard lock(mutex_);
    seen = seen_;
  }
  auto saw = [&](std::uint32_t m) {
    for (std::uint32_t s : seen)
      if (s == m) return true;
    return false;
  };
  // The cause: what the pass recorded beside the state, else what the
  // downloaders noted.
  std::string cause;
  if (state && !IsSuccessState(*state)) {
    std::string why;
    const auto record = ReadPassRecord(PassRecordPathFor(locations.DownloadStateFile), why);
    if (record && record->State == *state) cause = record->Cause;
  }
  if (cause.empty()) cause = downloadersCause();
  auto result = [&cause](int code, std::optional<std::int32_t> s, const char* text = nullptr) {
    PassResult r{code, text ? text : PassOutcomeText(s.value_or(kStateError)), s ? std::to_string(*s) : "none", {}};
    if (code != kExitInPlace && code != kExitCancelled) r.Cause = cause;
    return r;
  };
  if (saw(WM_UPD_CANCELLED) || state == kStateCancelled) return result(kExitCancelled, kStateCancelled);
  if (saw(WM_UPD_NO_REGISTRY)) return result(kExitNoRegistry, kStateNoRegistry);
  if (state) {
    switch (*state) {
      case kStateAllInPlace:
      case kStateNothing: return result(kExitInPlace, state);
      case kStatePartly: return result(kExitPartly, state);
      case kStateNoServer: return result(kExitNoServer, state);
      case kStateError: return result(kExitFailed, state);
      case kStateUnsigned:
      case kStateUnknownKey:
      case kStateBadSignature:
      case kStateRollback:
      case kStateExpired:
      case kStateCertificate:
      case kStateWrongSite:
      case kStateClock:
      case kStateMismatch: return result(kExitRefused, state);
      default: return result(kExitFailed, state, "the pass ended without an outcome");
    }
  }
  if (saw(WM_UPD_NO_CONNECTION)) return result(kExitNoServer, kStateNoServer);
  if (saw(WM_UPD_FAILED)) return result(kExitFailed, kStateError);
  if (saw(WM_UPD_IDLE))
    return result(kExitSetup, std::nullopt, "local update state (dbstate.xml) missing or unreadable");
  return result(kExitFailed, std::nullopt, "the pass ended without an outcome");
}

}  // namespace nxr::tools
