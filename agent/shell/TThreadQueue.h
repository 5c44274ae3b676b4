#pragma once
// The message queue of one thread, addressed by a thread identifier, as the
// worker's loop and the timer service's thread notifiers use it. Posting to an
// identifier whose queue is gone does nothing and returns false, so a poster
// never touches a queue after its thread has ended.
//
// Threads: Post and PostThreadMessage may be called from any thread; Get and
// Peek only by the thread that owns the queue.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace nxr::shell {

using TThreadId = std::uint32_t;

// The platform's quit message: ends a thread's loop.
inline constexpr std::uint32_t WM_QUIT = 0x0012;

struct TThreadMessage {
  std::uint32_t Message = 0;
  std::uintptr_t WParam = 0;
  std::intptr_t LParam = 0;
};

class TThreadQueue {
 public:
  TThreadQueue();   // registers the queue under a new identifier (never 0, never reused)
  ~TThreadQueue();  // unregisters it; later posts to its identifier fail
  TThreadQueue(const TThreadQueue&) = delete;
  TThreadQueue& operator=(const TThreadQueue&) = delete;

  TThreadId Id() const { return id_; }
  // How many messages were ever posted to the queue.
  std::uint64_t PostedCount() const { return posted_.load(); }
  void Post(const TThreadMessage& msg);
  // Waits for the next message.
  TThreadMessage Get();
  // The next message when one arrives within the time.
  std::optional<TThreadMessage> GetFor(std::chrono::milliseconds timeout);

 private:
  TThreadId id_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<TThreadMessage> messages_;
  std::atomic<std::uint64_t> posted_{0};
};

// Queues the message for the thread; false when it has no queue.
bool PostThreadMessage(TThreadId thread, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

}  // namespace nxr::shell
