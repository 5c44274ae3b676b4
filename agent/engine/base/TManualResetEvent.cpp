/*
 * Implements the event as a flag guarded by a mutex, plus a condition variable. Wait and WaitFor
 * test the flag under the lock, so a Set made before the wait is not missed.
 */
#include "agent/engine/base/TManualResetEvent.h"

namespace nxr::engine {

void TManualResetEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  // The notify comes after the lock is released, so woken waiters need not block on it.
  cv_.notify_all();
}

void TManualResetEvent::Reset() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
}

bool TManualResetEvent::IsSet() const {
  std::lock_guard lock(mutex_);
  return signalled_;
}

void TManualResetEvent::Wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return signalled_; });
}

bool TManualResetEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return signalled_; });
}

}  // namespace nxr::engine
