/*
 * One-shot timers kept by id in timers_; firing or Cancel removes the entry, and destruction
 * cancels every timer still pending.
 */
#include "AsioScheduler.h"

namespace nxr::server {

AsioScheduler::~AsioScheduler() {
  for (auto& [id, timer] : timers_) timer->cancel();
}

Scheduler::TimerId AsioScheduler::ScheduleOnce(std::chrono::milliseconds due,
                                               std::function<void()> fn) {
  const TimerId id = next_++;
  auto timer = std::make_unique<asio::steady_timer>(io_, due);
  timer->async_wait([this, id, fn = std::move(fn)](const asio::error_code& ec) {
    // A cancelled wait, or one whose id Cancel already removed, runs nothing; the entry is gone
    // before fn runs, so a Cancel of that id from fn finds nothing.
    if (ec) return;
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    timers_.erase(it);
    fn();
  });
  timers_.emplace(id, std::move(timer));
  return id;
}

void AsioScheduler::Cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->cancel();
  timers_.erase(it);
}

}  // namespace nxr::server
