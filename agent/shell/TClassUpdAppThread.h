#pragma once
// The update worker: one thread with its own message queue that turns the
// settings file into timers of the timer service and runs update passes with
// the downloader the settings choose, on a timer's tick or on a command.
//
// Commands: the thread message WM_UPD_WORKER with wParam UPD_CMD_RELOAD
// (rebuild the schedule), UPD_CMD_STOP (stop the pass in progress) or
// UPD_CMD_START (run a pass; lParam 1 when a user or a command asks, 0 from a
// tick); other values are ignored. The platform's WM_QUIT ends the loop.
//
// Ownership: the owner (tray window or service) creates the worker, owns it,
// and ends it with EndWorker. The worker owns its two downloaders (through
// TUpdateEngine), its proxy record and its timers (through the timer service).
//
// Threads:
//  - construction, EndWorker/WaitFor and the end clean-up run on the owner's
//    thread, which also creates the downloaders (the HTTP transfer lives on
//    its loop, so that thread must keep dispatching during a pass);
//  - the loop, the probes and the passes run on the worker's thread; while the
//    XML downloader's pass runs, commands wait, so a stop takes effect through
//    engine::StopRequested and WakeEvent, which the owner sets before it posts
//    UPD_CMD_STOP;
//  - the tick runs on the timer service's thread: it reads the downloaders'
//    busy flags and the installation number and posts to the worker's queue;
//  - Running, ThreadId and Post may be called from any thread.
//
// Messages go to the notify target given at creation; none with a target of 0.
//
// Choices of this implementation:
//  - the interval: negative configured hours or minutes count as 0, and an
//    interval beyond signed 32-bit milliseconds is clamped to 596 h 31 min
//    (see IntervalMs);
//  - a pass starts no downloader while either is still busy: the pass that
//    runs goes on and reports as usual, and two downloaders never work on the
//    same upgrades and parts folders at once. Nor are the downloaders'
//    settings copied then: the running pass reads them on the owner's loop;
//  - mode 2's probes run with the stop flag cleared first; a stop or pause
//    during them ends the pass as cancelled (WM_UPD_CANCELLED, state 3), not
//    as a server that cannot be reached.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine/TLocationInfo.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/TThreadQueue.h"
#include "agent/shell/TTimer.h"
#include "agent/shell/TUpdateEngine.h"
#include "agent/shell/TUpdateSettings.h"
#include "agent/shell/WorkerSchedule.h"
#include "platform/NotifyTarget.h"

namespace nxr::shell {

// Sources of the rules that depend on chance and the date (tests replace them).
struct TWorkerEnvironment {
  TRandomDraw Draw;                   // default: a generator seeded from the clock
  std::function<int()> DayOfMonth;    // default: today's, local time
  // Whose folders the passes use: the service's are checked (BuildLocations).
  TFolderOwner Folders = TFolderOwner::User;
};

class TClassUpdAppThread {
 public:
  using TEnvironment = TWorkerEnvironment;

  // Sets the worker up and starts its thread; its queue exists when this returns.
  TClassUpdAppThread(platform::NotifyHandle window, const std::string& tempFolder, const std::string& programPath,
                     const TUpdateEngineFactory& engineFactory, TEnvironment environment = {});
  // Ends the thread if the owner has not (as EndWorker does) and cleans up.
  ~TClassUpdAppThread();
  TClassUpdAppThread(const TClassUpdAppThread&) = delete;
  TClassUpdAppThread& operator=(const TClassUpdAppThread&) = delete;

  // True from entering the loop until the end clean-up has run.
  bool Running() const { return running_.load(); }
  // True once the thread's loop has returned: such a worker is never reused.
  bool Ended() const { return ended_.load(); }
  TThreadId ThreadId() const { return queue_.Id(); }
  // Posts WM_UPD_WORKER with the command and lParam to the worker's queue.
  bool Post(std::int32_t command, std::intptr_t lParam = 0) const;

  // Marks the thread terminated and posts WM_QUIT.
  void Terminate();
  // Waits until the thread has ended, then runs the end clean-up (owner's thread).
  void WaitFor();

  // What the current schedule consists of (tests, nxupd-config).
  struct TScheduleInfo {
    bool IntervalMode = true;
    std::int32_t IntervalMs = 0;
    std::vector<std::string> CronTexts;
    std::size_t TimerCount = 0;
  };
  TScheduleInfo Schedule() const;
  // True when every message posted so far has been handled (tests).
  bool QueueDrained() const { return handled_.load() == queue_.PostedCount(); }

  // A timer's callback (timer service thread).
  void Tick();

 private:
  void Body();
  void Handle(std::uintptr_t command, std::intptr_t lParam);
  void BuildSchedule();
  void RemoveTimers();
  void Pass(bool forced);
  void StopPass();
  void CleanUp();
  void PostToOwner(std::uint32_t message) const;
  // Either downloader has a pass that is not over.
  bool PassRunning() const;

  std::unique_ptr<TUpdateEngine> engine_;
  const platform::NotifyHandle window_;
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};
  engine::TLocationInfo locations_;
  engine::TProxyParams proxy_;
  TUpdateSettings settings_;
  std::int32_t interval_ = 0;
  std::vector<TTimer*> timers_;
  bool locationsReady_ = false;
  std::atomic<bool> intervalMode_{true};
  const std::string tempFolder_;
  // The service's folders, held while the worker works in them
  // (BuildLocations); taken afresh only when no pass runs.
  std::vector<platform::FolderHold> folderHolds_;
  const std::string programPath_;
  TEnvironment env_;

  // The settings file as the tick reads it; the worker's thread changes it.
  mutable std::mutex tickLock_;
  std::string tickIniFile_;
  mutable std::mutex scheduleLock_;
  TScheduleInfo schedule_;

  TThreadQueue queue_;
  std::atomic<bool> terminated_{false};
  std::atomic<std::uint64_t> handled_{0};
  std::thread thread_;
  bool cleanedUp_ = false;
};

// The owners' sequence: create the worker when there is none; end one whose
// loop has ended (post quit, mark terminated, wait, free) and create anew; a
// worker that runs, or has not yet reached its loop, is left alone (replacing
// a worker that is still starting would only lose its schedule's first build).
void EnsureWorker(std::unique_ptr<TClassUpdAppThread>& worker,
                  const std::function<std::unique_ptr<TClassUpdAppThread>()>& create);
// Ends and frees the worker, if any.
void EndWorker(std::unique_ptr<TClassUpdAppThread>& worker);

}  // namespace nxr::shell
