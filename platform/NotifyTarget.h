#pragma once
// The notify target of the update engine's window messages (WM_UPD_*).
// Windows: a handle is an HWND; posting is PostMessageA, sending SendMessageA.
// Linux: a handle names an in-process sink registered by its owner (the tray's
// event loop, or a recorder in tests). A handle of 0 is "nobody listens" (the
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

#ifndef _WIN32
struct NotifyMessage {
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};
// The owner's sink. `synchronous` is false for a post: the sink must only queue
// the message (it runs on the poster's thread) and its result is ignored. For a
// send it is true, and the sink returns the result (it may hand the message to
// its own loop and wait for it there).
using NotifySink = std::function<std::intptr_t(const NotifyMessage& msg, bool synchronous)>;

// Registers a sink and returns its handle (never 0, never reused while the
// process runs).
NotifyHandle RegisterNotifyTarget(NotifySink sink);
// After this returns no call of the sink is running or will start. Must not be
// called from inside the sink itself (it would wait for its own call).
void UnregisterNotifyTarget(NotifyHandle target);
#endif

}  // namespace nxr::platform
