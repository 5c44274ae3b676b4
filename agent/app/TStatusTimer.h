#pragma once
// The service's status timer: a thread of its own that calls the report
// every period until stopped. Start and Stop from any thread; the report runs
// on the timer's thread and must be quick.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace nxr::app {

class TStatusTimer {
 public:
  TStatusTimer(std::chrono::milliseconds period, std::function<void()> report);
  ~TStatusTimer();
  TStatusTimer(const TStatusTimer&) = delete;
  TStatusTimer& operator=(const TStatusTimer&) = delete;

  void Start();  // nothing when it runs
  void Stop();   // waits for a report in progress
  bool Running() const;

 private:
  const std::chrono::milliseconds period_;
  const std::function<void()> report_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace nxr::app
