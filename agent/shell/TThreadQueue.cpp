/*
 * Keeps a process-wide map from identifier to queue: each queue registers on construction and
 * unregisters on destruction, and PostThreadMessage looks up and posts under the map's lock, so
 * destruction waits out a post in progress.
 */
#include "agent/shell/TThreadQueue.h"

#include <unordered_map>

namespace nxr::shell {

namespace {

// Identifier -> queue. Posting holds the registry lock while it queues, so a
// queue cannot be destroyed under a poster.
struct Registry {
  std::mutex mutex;
  std::unordered_map<TThreadId, TThreadQueue*> queues;
  TThreadId next = 1;
};

Registry& Queues() {
  // A function-local static, built thread-safely on first use by whichever queue or post comes
  // first.
  static Registry r;
  return r;
}

}  // namespace

TThreadQueue::TThreadQueue() {
  auto& r = Queues();
  std::lock_guard lock(r.mutex);
  id_ = r.next++;
  r.queues.emplace(id_, this);
}

TThreadQueue::~TThreadQueue() {
  auto& r = Queues();
  std::lock_guard lock(r.mutex);
  r.queues.erase(id_);
}

void TThreadQueue::Post(const TThreadMessage& msg) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(msg);
    ++posted_;
  }
  // Notified after the lock is released, so the woken reader need not block on it again.
  cv_.notify_one();
}

TThreadMessage TThreadQueue::Get() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !messages_.empty(); });
  TThreadMessage msg = messages_.front();
  messages_.pop_front();
  return msg;
}

std::optional<TThreadMessage> TThreadQueue::GetFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // With a predicate, wait_for returns false only when the queue is still empty at the timeout, so
  // spurious wakeups are absorbed.
  if (!cv_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
  TThreadMessage msg = messages_.front();
  messages_.pop_front();
  return msg;
}

bool PostThreadMessage(TThreadId thread, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  auto& r = Queues();
  std::lock_guard lock(r.mutex);
  const auto it = r.queues.find(thread);
  if (it == r.queues.end()) return false;
  it->second->Post({message, wParam, lParam});
  return true;
}

}  // namespace nxr::shell
