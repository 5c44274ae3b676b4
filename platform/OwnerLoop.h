#pragma once
// The owner loop: the event loop of the thread that owns the update agent's
// downloaders (the tray's or the service's main thread). Everything that
// belongs to that thread runs here, one handler at a time: the HTTP client's
// completions, the repeating timers of the downloaders (window-timer
// semantics: a tick runs on the owner thread, never while another handler of
// this loop runs) and the work other threads post to it.
//
// Threads: the thread that constructs the loop is its owner thread; Run,
// RunUntil, StartTimer and StopTimer belong to it. Post and Stop may be called
// from any thread. The loop never runs two handlers at once, so state touched
// only by handlers of one loop needs no lock.
//
// Implementation: an asio io_context on every platform for now. The Windows
// agent may put its own message loop behind this same interface later; the
// HTTP client reaches the loop's machinery through the implementation's own
// private header, never through this one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace nxr::platform {

class OwnerLoop {
 public:
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;

  OwnerLoop();
  ~OwnerLoop();
  OwnerLoop(const OwnerLoop&) = delete;
  OwnerLoop& operator=(const OwnerLoop&) = delete;

  // Queues fn to run on the owner thread, after what was posted before it.
  // Any thread. Tasks posted while the loop is not running wait for the next
  // Run. An exception thrown by a task is swallowed (a task reports its own
  // failures).
  void Post(Task fn);

  // A repeating timer: tick runs on the owner thread every interval until
  // StopTimer. An interval below 1 ms counts as 1 ms. Owner thread only.
  // Ids are never 0 and never reused.
  TimerId StartTimer(std::chrono::milliseconds interval, Task tick);
  // Disables the timer: once this returns its tick does not run again (also
  // when it was already due). 0 and unknown ids are ignored; a tick may stop
  // its own timer. Owner thread only.
  void StopTimer(TimerId id);
  // Whether the timer is running.
  bool TimerRunning(TimerId id) const;

  bool IsOwnerThread() const;

  // Dispatches handlers until Stop. Owner thread only.
  void Run();
  // Dispatches handlers until pred() is true (checked before the first and
  // after every handler) or Stop is called. True when pred became true.
  bool RunUntil(const std::function<bool()>& pred);
  // The same, giving up after at most `limit` (then false): a bound for tests
  // and for shutdown paths, not a timing promise.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);
  // Makes Run / RunUntil return once the tasks posted before it have run.
  // Any thread. A Stop while the loop is not running ends the next Run.
  void Stop();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nxr::platform
