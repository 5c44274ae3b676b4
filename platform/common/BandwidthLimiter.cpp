/*
 * Token bucket kept as a double and refilled lazily from elapsed time on each Consume or Delay,
 * under one mutex. The bucket holds at most BurstOf(rate) and may go negative; Delay turns the
 * debt into a wait. SetRate clears started_, so the next call begins with a full burst.
 */
#include "platform/common/BandwidthLimiter.h"

#include <algorithm>

namespace nxr::platform {
namespace {

// Example: 1,000,000 B/s gives 100,000 bytes; 20,000 B/s gives the 4096 floor.
std::int64_t BurstOf(std::int64_t rate) { return std::max<std::int64_t>(rate / 10, 4096); }

}  // namespace

BandwidthLimiter::BandwidthLimiter(std::int64_t bytesPerSecond) { SetRate(bytesPerSecond); }

void BandwidthLimiter::SetRate(std::int64_t bytesPerSecond) {
  std::lock_guard lock(mutex_);
  // A negative rate counts as 0; setting the same rate again keeps the current tokens and debt.
  const std::int64_t rate = bytesPerSecond > 0 ? bytesPerSecond : 0;
  if (rate == rate_) return;
  rate_ = rate;
  started_ = false;
}

std::int64_t BandwidthLimiter::Rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

std::int64_t BandwidthLimiter::Burst() const {
  std::lock_guard lock(mutex_);
  return rate_ > 0 ? BurstOf(rate_) : 0;
}

void BandwidthLimiter::Refill(Clock::time_point now) {
  const double burst = static_cast<double>(BurstOf(rate_));
  if (!started_) {
    // The first transfer may start with one burst's worth.
    started_ = true;
    tokens_ = burst;
    last_ = now;
    return;
  }
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  // Example: rate 100,000, 0.02 s idle, tokens -500 become 1,500.
  tokens_ = std::min(burst, tokens_ + seconds * static_cast<double>(rate_));
  last_ = now;
}

void BandwidthLimiter::Consume(std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (rate_ <= 0) return;
  Refill(now);
  tokens_ -= static_cast<double>(bytes);
}

BandwidthLimiter::Clock::duration BandwidthLimiter::Delay(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (rate_ <= 0) return Clock::duration::zero();
  Refill(now);
  if (tokens_ >= 0) return Clock::duration::zero();
  // Example: tokens -50,000 at 100,000 B/s is 0.5 s, returned as 500,001 µs.
  const auto wait = std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_));
  // Rounded up, so that the wait never ends a hair before the debt is paid.
  return std::chrono::ceil<std::chrono::microseconds>(wait) + std::chrono::microseconds(1);
}

}  // namespace nxr::platform
