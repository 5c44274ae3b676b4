/*
 * Runs the owner loop on one asio io_context: posted tasks, one-shot timers and descriptor watches
 * all become handlers of that context, and each RunOne runs at most one of them. Timers and
 * watches are kept in maps under ids from one shared counter, each with a shared record whose
 * active flag lets a cancel win over a handler already queued. A handler that fires drops its map
 * entry and runs its task once. Each fd gets one stream wrapper, shared by its watches and
 * released, not closed, when forgotten. The destructor cancels every timer and forgets every
 * descriptor before the context itself goes.
 */
#include "platform/common/AsioOwnerLoopDriver.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#ifndef _WIN32
#include <asio/posix/stream_descriptor.hpp>
#endif

namespace nxr::platform {
namespace {

class AsioDriver final : public OwnerLoopDriver {
 public:
  ~AsioDriver() override {
    // A cancelled wait completes with an error code, so its handler returns without running the
    // task.
    for (auto& [id, shot] : shots_) shot->timer.cancel();
    shots_.clear();
#ifndef _WIN32
    while (!descriptors_.empty()) ForgetDescriptor(descriptors_.begin()->first);
#endif
  }

  void Post(Task fn) override { asio::post(context_, std::move(fn)); }

  Id StartOneShot(std::chrono::milliseconds after, Task fn) override {
    const Id id = next_++;
    auto shot = std::make_shared<Shot>(context_);
    shot->fn = std::move(fn);
    // A zero or negative delay becomes zero, so the task runs at an early RunOne instead of being
    // refused.
    shot->timer.expires_after(after.count() > 0 ? after : std::chrono::milliseconds(0));
    shots_.emplace(id, shot);
    // The handler holds the shot, so the timer outlives a CancelOneShot that already erased the
    // map entry.
    shot->timer.async_wait([this, id, shot](const std::error_code& ec) {
      // A cancel after the timer had expired finds the handler queued without an error; only the
      // active flag stops it.
      if (ec || !shot->active) return;
      shot->active = false;
      // Erased before the task runs, so the task may start or cancel shots freely, and cancelling
      // this id afterwards does nothing.
      shots_.erase(id);
      Task fn = std::move(shot->fn);
      fn();
    });
    return id;
  }

  void CancelOneShot(Id id) override {
    auto it = shots_.find(id);
    if (it == shots_.end()) return;
    it->second->active = false;
    it->second->timer.cancel();
    shots_.erase(it);
  }

#ifndef _WIN32
  Id WatchDescriptor(int fd, bool forWrite, Task ready) override {
    // One Descriptor per fd, shared by every watch of it; a second watch adds another wait on the
    // same stream.
    auto& d = descriptors_[fd];
    if (!d) d = std::make_shared<Descriptor>(context_, fd);
    const Id id = next_++;
    auto watch = std::make_shared<Watch>();
    watch->fd = fd;
    watch->ready = std::move(ready);
    watches_.emplace(id, watch);
    // The descriptor object outlives its pending wait (the handler holds it).
    std::shared_ptr<Descriptor> keep = d;
    d->stream.async_wait(forWrite ? asio::posix::stream_descriptor::wait_write
                                  : asio::posix::stream_descriptor::wait_read,
                         [this, id, watch, keep](const std::error_code& ec) {
                           if (ec || !watch->active) return;
                           watch->active = false;
                           watches_.erase(id);
                           Task ready = std::move(watch->ready);
                           ready();
                         });
    return id;
  }

  // The asio wait stays pending until the fd is ready or forgotten; its handler then finds the
  // watch inactive and returns.
  void CancelWatch(Id id) override {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    it->second->active = false;
    watches_.erase(it);
  }

  // Marks the fd's watches inactive before cancelling, so none of their queued handlers runs its
  // task.
  void ForgetDescriptor(int fd) override {
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->second->fd == fd) {
        it->second->active = false;
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
    auto d = descriptors_.find(fd);
    if (d == descriptors_.end()) return;
    std::error_code ec;
    d->second->stream.cancel(ec);
    // The descriptor is its owner's to close.
    d->second->stream.release();
    descriptors_.erase(d);
  }
#else
  // Id 0 names no watch, and the task is never run.
  Id WatchDescriptor(int, bool, Task) override { return 0; }
  void CancelWatch(Id) override {}
  void ForgetDescriptor(int) override {}
#endif

  bool RunOne(Clock::time_point deadline) override {
    // A stopped context runs nothing until restarted.
    if (context_.stopped()) context_.restart();
    if (deadline == Clock::time_point::max()) {
      context_.run_one();
      return true;
    }
    // Example: with nothing queued and a deadline 50 ms ahead, run_one_until waits 50 ms and
    // returns 0; the clock is then past the deadline, so the result is false.
    if (Clock::now() >= deadline) return false;
    return context_.run_one_until(deadline) > 0 || Clock::now() < deadline;
  }

 private:
  // First, so that it goes last: what is still queued holds timers and descriptors.
  asio::io_context context_;
  // Keeps run_one waiting while nothing is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  struct Shot {
    explicit Shot(asio::io_context& context) : timer(context) {}
    asio::steady_timer timer;
    Task fn;
    bool active = true;
  };
#ifndef _WIN32
  struct Descriptor {
    Descriptor(asio::io_context& context, int fd) : stream(context, fd) {}
    asio::posix::stream_descriptor stream;
  };
  struct Watch {
    int fd = -1;
    Task ready;
    bool active = true;
  };
  std::map<int, std::shared_ptr<Descriptor>> descriptors_;
  std::map<Id, std::shared_ptr<Watch>> watches_;
#endif

  std::map<Id, std::shared_ptr<Shot>> shots_;
  // Ids start at 1, so 0 never names a shot or a watch.
  Id next_ = 1;
};

}  // namespace

std::unique_ptr<OwnerLoopDriver> MakeAsioOwnerLoopDriver() { return std::make_unique<AsioDriver>(); }

}  // namespace nxr::platform
