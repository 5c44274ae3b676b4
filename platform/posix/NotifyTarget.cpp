/*
 * Keeps one process-wide table of notification sinks and calls the sink of a handle directly on
 * the caller's thread. Post reports only whether the handle was registered; send returns the
 * sink's result, or 0 when the handle is unknown or the sink throws. Each call counts itself in
 * the entry under the lock but runs the sink unlocked, and unregistering waits until that count is
 * zero.
 */
#include "platform/NotifyTarget.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace nxr::platform {
namespace {

// A registered sink with a count of calls in progress, so that unregistering
// can wait for them to end without holding the table lock during a call.
struct Entry {
  NotifySink sink;
  int running = 0;
  bool removed = false;
};

struct Table {
  std::mutex mutex;
  std::condition_variable idle;
  std::map<NotifyHandle, std::shared_ptr<Entry>> entries;
  NotifyHandle next = 1;
};

Table& TheTable() {
  static Table table;
  return table;
}

std::intptr_t Deliver(NotifyHandle target, const NotifyMessage& msg, bool synchronous, bool& found) {
  found = false;
  // Handle 0 is never issued, since next starts at 1.
  if (target == 0) return 0;
  Table& t = TheTable();
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(target);
    if (it == t.entries.end() || it->second->removed) return 0;
    // This shared copy keeps the entry alive even if it is erased from the map during the call.
    e = it->second;
    ++e->running;
  }
  found = true;
  std::intptr_t result = 0;
  try {
    result = e->sink(msg, synchronous);
  } catch (...) {
    // A sink that throws must not take the engine down with it.
    result = 0;
  }
  {
    std::lock_guard lock(t.mutex);
    --e->running;
  }
  t.idle.notify_all();
  return result;
}

}  // namespace

bool PostToNotifyTarget(NotifyHandle target, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) {
  bool found = false;
  Deliver(target, NotifyMessage{message, wParam, lParam}, false, found);
  return found;
}

std::intptr_t SendToNotifyTarget(NotifyHandle target, std::uint32_t message, std::uintptr_t wParam,
                                std::intptr_t lParam) {
  bool found = false;
  return Deliver(target, NotifyMessage{message, wParam, lParam}, true, found);
}

NotifyHandle RegisterNotifyTarget(NotifySink sink) {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  NotifyHandle h = t.next++;
  auto e = std::make_shared<Entry>();
  e->sink = std::move(sink);
  t.entries.emplace(h, std::move(e));
  return h;
}

void UnregisterNotifyTarget(NotifyHandle target) {
  Table& t = TheTable();
  std::unique_lock lock(t.mutex);
  auto it = t.entries.find(target);
  if (it == t.entries.end()) return;
  std::shared_ptr<Entry> e = it->second;
  e->removed = true;
  t.entries.erase(it);
  // Waits for calls already inside the sink; new ones find no entry, since it has left the map.
  t.idle.wait(lock, [&] { return e->running == 0; });
}

}  // namespace nxr::platform
