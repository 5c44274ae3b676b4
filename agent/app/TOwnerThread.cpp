#include "agent/app/TOwnerThread.h"

namespace nxr::app {

TOwnerThread::TOwnerThread() {
  std::promise<platform::OwnerLoop*> ready;
  auto made = ready.get_future();
  thread_ = std::thread([&ready, this] {
    // The loop belongs to the thread that constructs it.
    platform::OwnerLoop loop;
    ready.set_value(&loop);
    loop.Run();
  });
  loop_ = made.get();
}

TOwnerThread::~TOwnerThread() {
  if (loop_) loop_->Stop();
  if (thread_.joinable()) thread_.join();
}

void TOwnerThread::Call(const std::function<void()>& fn) {
  if (loop_->IsOwnerThread()) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  loop_->Post([fn, done] {
    try {
      fn();
    } catch (...) {
      // The caller's steps report their own failures.
    }
    done->set_value();
  });
  finished.wait();
}

}  // namespace nxr::app
