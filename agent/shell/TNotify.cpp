/*
 * Each notifier's action: set the event, post a message carrying the timer, or call the callback,
 * skipping an unset event or callback.
 */
#include "agent/shell/TNotify.h"

#include "agent/shell/TCallEventNotify.h"
#include "agent/shell/TThreadNotify.h"

namespace nxr::shell {

void TNotify::Notify() {
  if (Event) Event->Set();
}

void TThreadNotify::Notify() {
  PostThreadMessage(Thread, Message, WParam, reinterpret_cast<std::intptr_t>(Timer));
}

void TCallEventNotify::Notify() {
  if (Callback) Callback(Timer, A, B);
}

}  // namespace nxr::shell
