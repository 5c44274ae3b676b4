#include "platform/OwnerLoop.h"

#include <algorithm>
#include <map>
#include <thread>

namespace nxr::platform {

struct OwnerLoop::Impl {
  std::unique_ptr<OwnerLoopDriver> driver;
  std::thread::id owner = std::this_thread::get_id();
  bool stopRequested = false;  // owner thread only
  TimerId nextTimer = 1;
  // A repeating timer is a chain of one-shots: the id of the one armed now.
  std::map<TimerId, OwnerLoopDriver::Id> timers;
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

}  // namespace

OwnerLoop::OwnerLoop() : OwnerLoop(MakeDefaultOwnerLoopDriver()) {}

OwnerLoop::OwnerLoop(std::unique_ptr<OwnerLoopDriver> driver) : impl_(std::make_unique<Impl>()) {
  impl_->driver = std::move(driver);
}

OwnerLoop::~OwnerLoop() {
  for (auto& [id, shot] : impl_->timers) impl_->driver->CancelOneShot(shot);
  impl_->timers.clear();
}

OwnerLoopDriver& OwnerLoop::Driver() { return *impl_->driver; }

void OwnerLoop::Post(Task fn) {
  impl_->driver->Post([fn = std::move(fn)] { RunGuarded(fn); });
}

namespace {

struct RepeatingTimer {
  OwnerLoop::TimerId id;
  std::chrono::milliseconds interval;
  OwnerLoop::Task tick;
};

void Arm(OwnerLoop::Impl& impl, const std::shared_ptr<RepeatingTimer>& t) {
  const OwnerLoopDriver::Id shot = impl.driver->StartOneShot(t->interval, [&impl, t] {
    if (impl.timers.count(t->id) == 0) return;
    RunGuarded(t->tick);
    // Still running (the tick did not stop it): due again one interval on.
    if (impl.timers.count(t->id) != 0) Arm(impl, t);
  });
  impl.timers[t->id] = shot;
}

}  // namespace

OwnerLoop::TimerId OwnerLoop::StartTimer(std::chrono::milliseconds interval, Task tick) {
  auto t = std::make_shared<RepeatingTimer>();
  t->id = impl_->nextTimer++;
  t->interval = interval < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : interval;
  t->tick = std::move(tick);
  Arm(*impl_, t);
  return t->id;
}

void OwnerLoop::StopTimer(TimerId id) {
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return;
  impl_->driver->CancelOneShot(it->second);
  impl_->timers.erase(it);
}

bool OwnerLoop::TimerRunning(TimerId id) const { return impl_->timers.count(id) != 0; }

bool OwnerLoop::IsOwnerThread() const { return std::this_thread::get_id() == impl_->owner; }

namespace {

bool Dispatch(OwnerLoop::Impl& impl, const std::function<bool()>& pred, OwnerLoopDriver::Clock::time_point deadline) {
  for (;;) {
    if (pred && pred()) return true;
    if (impl.stopRequested) {
      impl.stopRequested = false;
      return false;
    }
    if (!impl.driver->RunOne(deadline)) return pred && pred();
  }
}

}  // namespace

void OwnerLoop::Run() { Dispatch(*impl_, nullptr, OwnerLoopDriver::Clock::time_point::max()); }

bool OwnerLoop::RunUntil(const std::function<bool()>& pred) {
  return Dispatch(*impl_, pred, OwnerLoopDriver::Clock::time_point::max());
}

bool OwnerLoop::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  // Tests and shutdown paths wait here for what other threads do (a server
  // that has seen a request, a flag set by a worker), which no handler of
  // this loop may report: where the driver runs no handler for such things
  // (the thread's message queue, whose HTTP client waits on threads of its
  // own) the predicate is looked at again every few milliseconds as well.
  using Clock = OwnerLoopDriver::Clock;
  constexpr auto kLook = std::chrono::milliseconds(10);
  const Clock::time_point end = Clock::now() + limit;
  for (;;) {
    if (pred && pred()) return true;
    if (impl_->stopRequested) {
      impl_->stopRequested = false;
      return false;
    }
    const Clock::time_point now = Clock::now();
    if (now >= end) return pred && pred();
    impl_->driver->RunOne(std::min(end, now + kLook));
  }
}

void OwnerLoop::Stop() {
  Impl* impl = impl_.get();
  impl->driver->Post([impl] { impl->stopRequested = true; });
}

}  // namespace nxr::platform
