#include "agent/shell/TTimerManager.h"

#include <algorithm>
#include <limits>

#include "agent/shell/TThreadNotify.h"
#include "platform/Clock.h"
#include "platform/Locale.h"
#include "platform/ThreadPriority.h"

namespace nxr::shell {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// While cron timers exist the thread looks at the wall clock at least this often.
constexpr std::int64_t kCronRecheckMs = 60000;
// The thread's sleep stops at the system's monotonic clock, which stands still
// while the machine sleeps; the timers' own clock does not. A sleep is cut
// into spans of at most this, so that after a resume a timer that fell due
// meanwhile fires within this time.
constexpr std::int64_t kLongestSleepMs = 60000;

// The first step (multiple of 10 ms) at or after t, and after now.
std::int64_t StepAtOrAfter(std::int64_t t, std::int64_t now) {
  t = std::max(t, now + 1);
  const std::int64_t s = TTimerManager::kStepMs;
  return (t + s - 1) / s * s;
}

void NotifySafely(TTimer& timer) {
  // A failing callback must not end the service for every other timer.
  try {
    timer.Notifier->Notify();
  } catch (...) {
  }
}

}  // namespace

std::int64_t TTimerManager::NowMs() { return platform::SleepCountingMs(); }

TTimerManager::TTimerManager(TWakePolicy policy) : policy_(policy) {
  thread_ = std::thread([this] { Run(); });
}

TTimerManager::~TTimerManager() {
  terminated_ = true;
  Wake();
  thread_.join();
  std::lock_guard a(intervalLock_);
  std::lock_guard b(fixedLock_);
  intervals_.clear();
  fixed_.clear();
}

TIntervalTimer* TTimerManager::Add(std::unique_ptr<TIntervalTimer> timer, bool enabled) {
  TIntervalTimer* t = timer.get();
  if (auto* n = dynamic_cast<TThreadNotify*>(t->Notifier.get())) n->Timer = t;
  t->ScheduleChanged();
  {
    std::lock_guard lock(intervalLock_);
    std::lock_guard state(stateLock_);
    t->CountedUntil = NowMs();
    t->Flags = enabled ? 0 : TTimer::kDisabled;
    intervals_.push_back(std::move(timer));
  }
  Wake();
  return t;
}

TFixedTimer* TTimerManager::Add(std::unique_ptr<TFixedTimer> timer, bool enabled) {
  TFixedTimer* t = timer.get();
  if (auto* n = dynamic_cast<TThreadNotify*>(t->Notifier.get())) n->Timer = t;
  t->ScheduleChanged();
  {
    std::lock_guard lock(fixedLock_);
    t->Flags = enabled ? 0 : TTimer::kDisabled;
    fixed_.push_back(std::move(timer));
  }
  Wake();
  return t;
}

void TTimerManager::Delete(TTimer* timer) {
  if (!timer) return;
  std::unique_ptr<TTimer> doomed;
  auto take = [&](auto& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == timer; });
    if (it == list.end()) return false;
    doomed = std::move(*it);
    list.erase(it);
    return true;
  };
  if (dynamic_cast<TIntervalTimer*>(timer)) {
    std::lock_guard lock(intervalLock_);
    take(intervals_);
  } else {
    std::lock_guard lock(fixedLock_);
    take(fixed_);
  }
  // Freed here, outside the list's lock: nothing can notify it any more.
}

void TTimerManager::Enable(TTimer* timer) {
  if (!timer) return;
  if (auto* it = dynamic_cast<TIntervalTimer*>(timer)) {
    std::lock_guard state(stateLock_);
    if (!it->Enabled()) it->CountedUntil = NowMs();
    it->Flags &= static_cast<std::uint8_t>(~TTimer::kDisabled);
  } else {
    timer->Flags &= static_cast<std::uint8_t>(~TTimer::kDisabled);
  }
  Wake();
}

void TTimerManager::Disable(TTimer* timer) {
  if (!timer) return;
  if (auto* it = dynamic_cast<TIntervalTimer*>(timer)) {
    std::lock_guard state(stateLock_);
    if (it->Enabled()) {
      const std::int64_t now = NowMs();
      it->Accumulated += now - it->CountedUntil;
      it->CountedUntil = now;
    }
    it->Flags |= TTimer::kDisabled;
  } else {
    timer->Flags |= TTimer::kDisabled;
  }
  // No wake: a step that finds nothing due costs nothing.
}

void TTimerManager::Wake() {
  {
    std::lock_guard lock(wakeLock_);
    changed_ = true;
  }
  wakeCv_.notify_one();
}

void TTimerManager::Run() {
  timeCritical_ = platform::RaiseThreadToTimeCritical();
  while (!terminated_) {
    const std::int64_t wakeAt = NextWakeMs();
    bool byChange;
    {
      std::unique_lock lock(wakeLock_);
      auto woken = [&] { return changed_ || terminated_.load(); };
      const std::int64_t sleepMs =
          std::clamp<std::int64_t>(wakeAt == kNever ? kLongestSleepMs : wakeAt - NowMs(), 0, kLongestSleepMs);
      byChange = wakeCv_.wait_for(lock, std::chrono::milliseconds(sleepMs), woken);
      changed_ = false;
    }
    if (terminated_) break;
    // A span of a long sleep ended before anything fell due: reckon again
    // (after a resume something may be due at once).
    if (!byChange && NowMs() < wakeAt) continue;
    ++wakeUps_;
    Step();
  }
}

std::int64_t TTimerManager::NextWakeMs() {
  const std::int64_t now = NowMs();
  if (policy_ == TWakePolicy::EveryStep) return StepAtOrAfter(now + 1, now);

  std::int64_t due = kNever;
  {
    std::lock_guard lock(intervalLock_);
    std::lock_guard state(stateLock_);
    for (const auto& t : intervals_) {
      if (!t->Enabled() || t->Period < 1) continue;
      due = std::min(due, t->CountedUntil + std::max<std::int64_t>(t->Period - t->Accumulated, 0));
    }
  }
  std::int64_t wake = due == kNever ? kNever : StepAtOrAfter(due, now);

  std::lock_guard lock(fixedLock_);
  if (!fixed_.empty()) platform::RefreshTimeZone();
  bool anyCron = false;
  std::optional<std::time_t> next;
  const auto sysNow = std::chrono::system_clock::now();
  const std::time_t second = std::chrono::floor<std::chrono::seconds>(sysNow).time_since_epoch().count();
  // The current second counts when the thread has not looked at it yet.
  const std::time_t from = lastSecond_ == second ? second : second - 1;
  for (const auto& t : fixed_) {
    if (!t->Enabled() || !t->Schedule.CanEverMatch()) continue;
    anyCron = true;
    if (auto m = t->Schedule.NextMatch(from); m && (!next || *m < *next)) next = m;
  }
  if (anyCron) {
    std::int64_t cronWake = now + kCronRecheckMs;
    if (next) {
      const auto untilMatch = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::from_time_t(*next) - sysNow)
                                  .count();
      cronWake = std::min(cronWake, now + std::max<std::int64_t>(untilMatch, 0));
    }
    wake = std::min(wake, StepAtOrAfter(cronWake, now));
  }
  return wake;
}

void TTimerManager::Step() {
  const std::int64_t now = NowMs();
  {
    std::lock_guard lock(intervalLock_);
    for (const auto& t : intervals_) {
      if (terminated_) return;
      bool fire = false;
      {
        std::lock_guard state(stateLock_);
        if (t->Enabled()) {
          t->Accumulated += now - t->CountedUntil;
          t->CountedUntil = now;
          if (t->Period >= 1 && t->Accumulated >= t->Period) {
            t->Accumulated %= t->Period;
            fire = true;
          }
        }
      }
      if (fire) NotifySafely(*t);
    }
  }

  const std::time_t second =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  if (second == lastSecond_) return;
  const std::time_t previous = lastSecond_;
  lastSecond_ = second;
  std::lock_guard lock(fixedLock_);
  if (!fixed_.empty()) platform::RefreshTimeZone();
  for (const auto& t : fixed_) {
    if (terminated_) return;
    if (t->Enabled() && t->Schedule.FiresAt(second, previous, t->LastFired)) {
      NotifySafely(*t);
      t->LastFired = second;
    }
  }
}

}  // namespace nxr::shell
