#pragma once
// A thread that runs an owner loop (the loop of the downloaders' transfers and
// timers) for an owner whose own thread runs another toolkit's loop. The
// owner creates and ends its worker through Call, so that the downloaders
// live and die on this loop's thread.
//
// Threads: construction and destruction on the owner's thread; Call and Loop
// from any thread but this loop's own.
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/OwnerLoop.h"

namespace nxr::app {

class TOwnerThread {
 public:
  TOwnerThread();
  ~TOwnerThread();  // stops the loop and waits for its thread
  TOwnerThread(const TOwnerThread&) = delete;
  TOwnerThread& operator=(const TOwnerThread&) = delete;

  platform::OwnerLoop& Loop() { return *loop_; }
  // Runs fn on the loop's thread and waits for it; errors it raises are swallowed.
  void Call(const std::function<void()>& fn);

 private:
  platform::OwnerLoop* loop_ = nullptr;  // lives on the thread's stack while it runs
  std::thread thread_;
};

}  // namespace nxr::app
