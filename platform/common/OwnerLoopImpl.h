#pragma once
// The machinery behind OwnerLoop, for the platform's own code only (the HTTP
// client watches its sockets and runs its timers on the same io_context).
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <memory>
#include <thread>

#include "platform/OwnerLoop.h"

namespace nxr::platform {

struct OwnerLoopTimer;

struct OwnerLoop::Impl {
  asio::io_context context;
  // Keeps run_one waiting while nothing is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread::id owner = std::this_thread::get_id();
  bool stopRequested = false;  // owner thread only
  TimerId nextTimer = 1;
  std::map<TimerId, std::shared_ptr<OwnerLoopTimer>> timers;
};

inline asio::io_context& IoContextOf(OwnerLoop& loop) { return loop.impl().context; }

}  // namespace nxr::platform
