#pragma once
// What a timer does when it fires. The base signals an event.
//
// Threads: Notify runs on the timer service's thread while it holds the lock
// of the list that holds the timer; it must return quickly and must not add
// or delete timers of that list.
#include "agent/engine/base/TManualResetEvent.h"

namespace nxr::shell {

class TTimer;

class TNotify {
 public:
  explicit TNotify(engine::TManualResetEvent* event = nullptr) : Event(event) {}
  virtual ~TNotify() = default;
  TNotify(const TNotify&) = delete;
  TNotify& operator=(const TNotify&) = delete;

  // Signals the event, if any.
  virtual void Notify();

  engine::TManualResetEvent* Event;  // borrowed
};

}  // namespace nxr::shell
