#pragma once
// Where the tray window's worker and downloaders live: the owner loop, and a
// way to run a step on that loop's thread and wait for it.
//
// Two arrangements, chosen by RunTrayShape:
//  - the owner loop runs on the window's own thread (its message queue drives
//    the loop): a step runs at once;
//  - the owner loop runs on a thread of its own (TTrayOwner::OnOwnThread,
//    for as long as the platform's loop cannot run over this thread's window
//    messages): a step is posted there, and while the window's thread waits
//    for it, it still answers messages other threads send it (a downloader's
//    synchronous progress report must never wait for a window that waits for
//    that downloader's thread).
//
// Threads: construction, Call and destruction on the window's thread.
#include <functional>
#include <memory>
#include <thread>

#include "platform/OwnerLoop.h"

namespace nxr::app {

class TTrayOwner {
 public:
  // The loop runs on the calling thread, which runs it itself.
  explicit TTrayOwner(platform::OwnerLoop& loop);
  // A thread of its own, with its own loop, until destruction.
  static std::unique_ptr<TTrayOwner> OnOwnThread();
  ~TTrayOwner();
  TTrayOwner(const TTrayOwner&) = delete;
  TTrayOwner& operator=(const TTrayOwner&) = delete;

  platform::OwnerLoop& Loop() { return *loop_; }
  // Runs fn on the loop's thread and returns when it has run; errors it
  // raises are swallowed (the steps report their own failures).
  void Call(const std::function<void()>& fn);

 private:
  TTrayOwner() = default;
  platform::OwnerLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace nxr::app
