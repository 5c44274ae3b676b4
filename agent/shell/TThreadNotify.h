#pragma once
// A notifier that posts a message to a thread's queue, with the timer as
// lParam. Same thread rules as TNotify.
#include <cstdint>

#include "agent/shell/TNotify.h"
#include "agent/shell/TThreadQueue.h"

namespace nxr::shell {

class TThreadNotify : public TNotify {
 public:
  TThreadNotify(TThreadId thread, std::uint32_t message, std::uintptr_t wParam)
      : Thread(thread), Message(message), WParam(wParam) {}

  void Notify() override;

  TTimer* Timer = nullptr;  // set by the timer that owns this notifier
  TThreadId Thread;
  std::uint32_t Message;
  std::uintptr_t WParam;
};

}  // namespace nxr::shell
