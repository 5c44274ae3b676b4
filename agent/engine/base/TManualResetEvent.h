#pragma once
// An unnamed manual-reset event: once Set it stays signalled until Reset.
// Safe to use from any thread.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nxr::engine {

class TManualResetEvent {
 public:
  void Set();
  void Reset();
  bool IsSet() const;
  void Wait();
  // True when signalled within the time.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace nxr::engine
