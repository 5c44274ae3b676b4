#pragma once
// A timer of the process's timer service (TTimerManager). It owns its
// notifier; the service owns the timer once it is added.
//
// Threads: the disabled bit may be read and changed from any thread; the rest
// belongs to the service and is touched under its locks.
#include <atomic>
#include <cstdint>
#include <memory>

#include "agent/shell/TNotify.h"

namespace nxr::shell {

class TTimer {
 public:
  static constexpr std::uint8_t kDisabled = 0x01;

  explicit TTimer(std::unique_ptr<TNotify> notifier) : Notifier(std::move(notifier)) {}
  virtual ~TTimer() = default;
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  // Resets the timer's own state when its schedule is set.
  virtual void ScheduleChanged() {}

  bool Enabled() const { return (Flags.load() & kDisabled) == 0; }

  std::unique_ptr<TNotify> Notifier;
  std::atomic<std::uint8_t> Flags{kDisabled};
  std::uint8_t Options = 0;
};

}  // namespace nxr::shell
