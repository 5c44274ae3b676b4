#pragma once
// The process's timer service: one thread that advances interval timers in
// steps that fall on multiples of 10 ms of a clock that counts the machine's
// sleep as well (platform/Clock.h: an interval is real time), and checks cron
// timers against the local clock once in each second it sees (TCron::FiresAt:
// a task in the hour the clock repeats fires once, one in the hour it skips
// fires at the first time after it). The time zone is read again before each
// reckoning of the local clock, so a change of zone is followed.
//
// Rather than waking every 10 ms, the thread sleeps until the next step that
// can matter: the step at or after the earliest due interval timer, the
// second of the earliest cron match, at most a minute ahead while cron timers
// exist (so that a change of the wall clock is followed), at most a minute at
// a time in any case (the system's sleep of a thread stands still while the
// machine sleeps), and no later than a change of the lists, which wakes it. Each interval timer still fires in the
// first step at or after its exact time, and a cron timer in the second it
// matches.
//
// Ownership: the service owns every timer added to it and frees the ones left
// when it is destroyed (which stops its thread first).
//
// Threads: Add*, Delete, Enable and Disable may be called from any thread but
// the service's own while it notifies (a notification runs under the lock of
// its timer's list: adding to or deleting from that list there would wait
// forever). Deleting waits while the service walks the timer's list, so a
// timer is never freed during its own notification. Enable and Disable take
// only a short lock of their own and may be called from notifications.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/shell/TFixedTimer.h"
#include "agent/shell/TIntervalTimer.h"

namespace nxr::shell {

class TTimerManager {
 public:
  enum class TWakePolicy {
    NextDue,    // sleep until the next step that can matter
    EveryStep,  // wake at every 10-ms step (the baseline of the idle benchmark)
  };
  static constexpr std::int64_t kStepMs = 10;

  explicit TTimerManager(TWakePolicy policy = TWakePolicy::NextDue);
  ~TTimerManager();
  TTimerManager(const TTimerManager&) = delete;
  TTimerManager& operator=(const TTimerManager&) = delete;

  TIntervalTimer* Add(std::unique_ptr<TIntervalTimer> timer, bool enabled);
  TFixedTimer* Add(std::unique_ptr<TFixedTimer> timer, bool enabled);
  // Removes the timer from its list and frees it with its notifier and schedule.
  // A timer this service does not hold is left alone.
  void Delete(TTimer* timer);
  void Enable(TTimer* timer);
  void Disable(TTimer* timer);

  // How often the thread has woken up (benchmarks).
  std::uint64_t WakeUps() const { return wakeUps_.load(); }
  // Whether the platform granted the thread its time-critical priority.
  bool TimeCritical() const { return timeCritical_.load(); }

  // The clock of the steps, in milliseconds (platform::SleepCountingMs).
  static std::int64_t NowMs();

 private:
  void Run();
  std::int64_t NextWakeMs();
  void Step();
  void Wake();

  const TWakePolicy policy_;
  std::mutex intervalLock_;
  std::vector<std::unique_ptr<TIntervalTimer>> intervals_;
  std::mutex fixedLock_;
  std::vector<std::unique_ptr<TFixedTimer>> fixed_;
  // Guards the accounting of interval timers against Enable and Disable.
  std::mutex stateLock_;

  std::mutex wakeLock_;
  std::condition_variable wakeCv_;
  bool changed_ = false;
  std::atomic<bool> terminated_{false};

  std::time_t lastSecond_ = -1;  // the service thread's own
  std::atomic<std::uint64_t> wakeUps_{0};
  std::atomic<bool> timeCritical_{false};
  std::thread thread_;
};

}  // namespace nxr::shell
