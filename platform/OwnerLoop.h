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
// What drives the loop is an OwnerLoopDriver: by default asio's io_context
// (Linux) or the thread's message queue (Windows); a toolkit with an event
// loop of its own (the tray's Qt) brings its own driver, so that the owner
// thread runs one loop only and never polls.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace nxr::platform {

// The event machinery under an owner loop. Every call but Post belongs to the
// owner thread. Handlers run on the owner thread, one at a time.
class OwnerLoopDriver {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  virtual ~OwnerLoopDriver() = default;

  // Any thread: fn runs on the owner thread after what was posted before it.
  virtual void Post(Task fn) = 0;

  // fn runs once, `after` from now (0 and less: as soon as possible), unless
  // cancelled. Ids are never 0.
  virtual Id StartOneShot(std::chrono::milliseconds after, Task fn) = 0;
  // Once this returns the timer's fn does not run (also when it was due).
  // 0 and unknown ids are ignored; a timer's fn may cancel other timers.
  virtual void CancelOneShot(Id id) = 0;

  // POSIX descriptors (the HTTP client's sockets): `ready` runs once when fd
  // can be read (forWrite false) or written. At most one watch per descriptor
  // and direction at a time. 0 when this driver watches no descriptors.
  virtual Id WatchDescriptor(int fd, bool forWrite, Task ready) = 0;
  // Once this returns the watch's `ready` does not run. 0 and unknown ignored.
  virtual void CancelWatch(Id id) = 0;
  // The descriptor is about to be closed by its owner: every watch on it ends
  // (without its `ready`) and nothing of the driver refers to it any more.
  virtual void ForgetDescriptor(int fd) = 0;

  // Runs at least one handler, waiting for one at most until `deadline`
  // (Clock::time_point::max(): no bound). False when the deadline passed
  // first. Drivers of a toolkit's loop process that toolkit's events here.
  virtual bool RunOne(Clock::time_point deadline) = 0;
};

// The platform's own driver (asio on Linux, the message queue on Windows),
// for the calling thread.
std::unique_ptr<OwnerLoopDriver> MakeDefaultOwnerLoopDriver();

class OwnerLoop {
 public:
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;

  // On the platform's own driver.
  OwnerLoop();
  // On the given driver (made on this thread, which becomes the owner).
  explicit OwnerLoop(std::unique_ptr<OwnerLoopDriver> driver);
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
  // and for shutdown paths, not a timing promise. Here pred is also looked at
  // every few milliseconds between handlers, so it may wait for state that
  // other threads change without posting to this loop.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit);
  // Makes Run / RunUntil return once the tasks posted before it have run.
  // Any thread. A Stop while the loop is not running ends the next Run.
  void Stop();

  // For the platform's own code (the HTTP client's sockets and timers).
  OwnerLoopDriver& Driver();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nxr::platform
