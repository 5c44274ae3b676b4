#pragma once
// The notify target of the update engine's window messages (WM_UPD_*).
// Windows: a handle is an HWND; posting is PostMessageA, sending SendMessageA.
// Linux: a handle names an in-process sink registered by its owner (the tray's
// event loop, or a recorder in tests). On both a sink can be registered; on
// Windows it is a message-only window of the registering thread. A handle of 0 is "nobody listens" (the
// service shape): both calls then do nothing and sending returns 0.
// Both calls may be made from any thread.
#include <cstdint>
#include <functional>

namespace nxr::platform {

using NotifyHandle = std::uintptr_t;

// Queues the message for the target and returns at once. False when the
// handle is 0 or names no target.
bool PostToNotifyTarget(NotifyHandle target, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam);
// Delivers the message and waits for the target's result; 0 when the handle
// is 0 or names no target.
std::intptr_t SendToNotifyTarget(NotifyHandle target, std::uint32_t message, std::uintptr_t wParam,
                                std::intptr_t lParam);

struct NotifyMessage {
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};
// The owner's sink. `synchronous` is false for a post: its result is ignored.
// For a send it is true, and the sink returns the result.
// Linux: the sink runs on the poster's (or sender's) thread; for a post it must
// only queue the message, for a send it may hand the message to its own loop
// and wait for it there.
// Windows: the sink runs on the registering thread, from its message loop (the
// owner loop there), for posts and sends alike; a thread that sends to a
// target waits until that loop takes the message, so the registering thread
// must never wait for a thread that sends to it.
using NotifySink = std::function<std::intptr_t(const NotifyMessage& msg, bool synchronous)>;

// Registers a sink and returns its handle (never 0, never reused while the
// process runs).
// Windows: 0 when the window cannot be made; handles are window handles, which
// the system may reuse once the target is gone.
NotifyHandle RegisterNotifyTarget(NotifySink sink);
// After this returns no call of the sink is running or will start. Must not be
// called from inside the sink itself (it would wait for its own call).
// Windows: on the registering thread only; messages still queued are dropped.
void UnregisterNotifyTarget(NotifyHandle target);

}  // namespace nxr::platform
