#include "platform/OwnerLoop.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "platform/common/OwnerLoopImpl.h"

namespace nxr::platform {

struct OwnerLoopTimer {
  explicit OwnerLoopTimer(asio::io_context& context) : timer(context) {}
  asio::steady_timer timer;
  std::chrono::milliseconds interval{1};
  OwnerLoop::Task tick;
  bool active = true;
};

namespace {

void RunGuarded(const OwnerLoop::Task& fn) {
  try {
    fn();
  } catch (...) {
    // Each task reports its own failures; one that escapes must not end the
    // loop that the whole agent depends on.
  }
}

void Arm(const std::shared_ptr<OwnerLoopTimer>& t) {
  t->timer.expires_after(t->interval);
  t->timer.async_wait([t](const std::error_code& ec) {
    if (ec || !t->active) return;
    // Keep the tick alive while it runs even if it stops its own timer.
    OwnerLoop::Task tick = t->tick;
    RunGuarded(tick);
    if (t->active) Arm(t);
  });
}

}  // namespace

OwnerLoop::OwnerLoop() : impl_(std::make_unique<Impl>()) {}

OwnerLoop::~OwnerLoop() {
  for (auto& [id, t] : impl_->timers) {
    t->active = false;
    t->timer.cancel();
  }
  impl_->timers.clear();
}

void OwnerLoop::Post(Task fn) {
  asio::post(impl_->context, [fn = std::move(fn)] { RunGuarded(fn); });
}

OwnerLoop::TimerId OwnerLoop::StartTimer(std::chrono::milliseconds interval, Task tick) {
  auto t = std::make_shared<OwnerLoopTimer>(impl_->context);
  t->interval = interval < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : interval;
  t->tick = std::move(tick);
  TimerId id = impl_->nextTimer++;
  impl_->timers.emplace(id, t);
  Arm(t);
  return id;
}

void OwnerLoop::StopTimer(TimerId id) {
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return;
  it->second->active = false;
  it->second->timer.cancel();
  impl_->timers.erase(it);
}

bool OwnerLoop::TimerRunning(TimerId id) const { return impl_->timers.count(id) != 0; }

bool OwnerLoop::IsOwnerThread() const { return std::this_thread::get_id() == impl_->owner; }

namespace {

template <class RunOne>
bool Dispatch(OwnerLoop::Impl& impl, const std::function<bool()>& pred, RunOne runOne) {
  impl.context.restart();
  for (;;) {
    if (pred && pred()) return true;
    if (impl.stopRequested) {
      impl.stopRequested = false;
      return false;
    }
    if (!runOne()) return pred && pred();
  }
}

}  // namespace

void OwnerLoop::Run() {
  Dispatch(*impl_, nullptr, [this] {
    impl_->context.run_one();
    return true;
  });
}

bool OwnerLoop::RunUntil(const std::function<bool()>& pred) {
  return Dispatch(*impl_, pred, [this] {
    impl_->context.run_one();
    return true;
  });
}

bool OwnerLoop::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  return Dispatch(*impl_, pred, [this, deadline] {
    impl_->context.run_one_until(deadline);
    return std::chrono::steady_clock::now() < deadline;
  });
}

void OwnerLoop::Stop() {
  Impl* impl = impl_.get();
  asio::post(impl->context, [impl] { impl->stopRequested = true; });
}

}  // namespace nxr::platform
