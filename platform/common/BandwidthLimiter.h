#pragma once
// A token bucket for received bytes, shared by every transfer that should
// count against one limit (all the requests of a downloader, whichever of its
// clients runs them). Transfers report what they took; before taking more
// they ask how long to wait. Reports may overdraw the bucket: the debt is
// paid by the waits that follow, so that the average over any longer stretch
// stays at the rate however large the single reads are.
//
// Thread-safe: the Windows client reads on a worker thread.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace nxr::platform {

class BandwidthLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // bytesPerSecond <= 0: no limit (Delay is always zero).
  explicit BandwidthLimiter(std::int64_t bytesPerSecond = 0);

  // A new rate applies from now on; what was taken before is not counted again.
  void SetRate(std::int64_t bytesPerSecond);
  std::int64_t Rate() const;

  // Counts bytes received at `now`.
  void Consume(std::uint64_t bytes, Clock::time_point now = Clock::now());
  // How long until more may be taken; zero: at once.
  Clock::duration Delay(Clock::time_point now = Clock::now());

  // The allowance an idle stretch builds up at most, in bytes: a burst of
  // about a tenth of a second, so that an idle pause cannot be made up later
  // by a long burst.
  std::int64_t Burst() const;

 private:
  void Refill(Clock::time_point now);

  mutable std::mutex mutex_;
  std::int64_t rate_ = 0;
  double tokens_ = 0;
  Clock::time_point last_{};
  bool started_ = false;
};

}  // namespace nxr::platform
