#pragma once
// A notifier that calls a function with the timer and the two integers given
// at creation. Same thread rules as TNotify: the callback runs on the timer
// service's thread under the lock of its timer's list.
#include <cstdint>
#include <functional>

#include "agent/shell/TThreadNotify.h"

namespace nxr::shell {

using TTimerCallback = std::function<void(TTimer* timer, std::intptr_t a, std::intptr_t b)>;

class TCallEventNotify : public TThreadNotify {
 public:
  TCallEventNotify(TTimerCallback callback, std::intptr_t a, std::intptr_t b)
      : TThreadNotify(0, 0, 0), Callback(std::move(callback)), A(a), B(b) {}

  void Notify() override;

  TTimerCallback Callback;
  std::intptr_t A;
  std::intptr_t B;
};

}  // namespace nxr::shell
