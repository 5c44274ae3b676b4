/*
 * Runs the report on a thread of its own, once per period, until stopped. mutex_ guards stop_ and
 * thread_, and cv_ ends the wait early when Stop sets stop_.
 */
#include "agent/app/TStatusTimer.h"

namespace nxr::app {

TStatusTimer::TStatusTimer(std::chrono::milliseconds period, std::function<void()> report)
    : period_(period), report_(std::move(report)) {}

TStatusTimer::~TStatusTimer() { Stop(); }

void TStatusTimer::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    for (;;) {
      // A fixed rhythm: each report is due one period after the one before.
      auto due = std::chrono::steady_clock::now() + period_;
      if (cv_.wait_until(lock, due, [this] { return stop_; })) return;
      lock.unlock();
      if (report_) report_();
      lock.lock();
      if (stop_) return;
    }
  });
}

void TStatusTimer::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    stop_ = true;
    // The thread is moved out under the lock and joined outside it, because the timer thread needs
    // mutex_ to see stop_ and return.
    t = std::move(thread_);
  }
  cv_.notify_all();
  t.join();
}

bool TStatusTimer::Running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

}  // namespace nxr::app
