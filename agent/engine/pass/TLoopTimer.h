#pragma once
// A window-style timer on an owner loop: enabled, it ticks every interval on
// the owner thread until disabled; enabling an enabled timer changes nothing.
// Owner thread only, like the loop's own timers; the tick never runs after
// SetEnabled(false) or the destructor has returned.
#include <chrono>
#include <functional>

#include "platform/OwnerLoop.h"

namespace nxr::engine {

class TLoopTimer {
 public:
  TLoopTimer(platform::OwnerLoop& loop, std::chrono::milliseconds interval,
             std::function<void()> onTick)
      : loop_(loop), interval_(interval), onTick_(std::move(onTick)) {}
  ~TLoopTimer() { SetEnabled(false); }
  TLoopTimer(const TLoopTimer&) = delete;
  TLoopTimer& operator=(const TLoopTimer&) = delete;

  void SetEnabled(bool enabled) {
    if (enabled == (id_ != 0)) return;
    if (enabled) {
      id_ = loop_.StartTimer(interval_, [this] { onTick_(); });
    } else {
      loop_.StopTimer(id_);
      id_ = 0;
    }
  }
  bool Enabled() const { return id_ != 0; }
  // Takes effect the next time the timer is enabled.
  void SetInterval(std::chrono::milliseconds interval) { interval_ = interval; }

 private:
  platform::OwnerLoop& loop_;
  std::chrono::milliseconds interval_;
  std::function<void()> onTick_;
  platform::OwnerLoop::TimerId id_ = 0;
};

}  // namespace nxr::engine
