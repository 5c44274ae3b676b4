#pragma once
// Scheduler over asio timers: callbacks run on the io_context's thread, the
// same thread that processes requests, so they never run alongside one.
// All calls are made on that thread.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#include <memory>

#include "server/core/Scheduler.h"

namespace nxr::server {

class AsioScheduler : public Scheduler {
 public:
  explicit AsioScheduler(asio::io_context& io) : io_(io) {}
  ~AsioScheduler() override;
  TimerId ScheduleOnce(std::chrono::milliseconds due, std::function<void()> fn) override;
  void Cancel(TimerId id) override;

 private:
  asio::io_context& io_;
  TimerId next_ = 1;
  std::map<TimerId, std::unique_ptr<asio::steady_timer>> timers_;
};

}  // namespace nxr::server
