#pragma once
// One-shot timers whose callbacks run on the server's serial executor, never
// alongside a request. Tests substitute a manual implementation.
#include <chrono>
#include <cstdint>
#include <functional>

namespace nxr::server {

class Scheduler {
 public:
  using TimerId = std::uint64_t;  // 0 is never a valid id
  virtual ~Scheduler() = default;
  // Returns 0 when the timer could not be started.
  virtual TimerId ScheduleOnce(std::chrono::milliseconds due, std::function<void()> fn) = 0;
  // Cancelling an id that fired or was cancelled already does nothing.
  virtual void Cancel(TimerId id) = 0;
};

}  // namespace nxr::server
