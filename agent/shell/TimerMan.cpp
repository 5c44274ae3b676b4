/*
 * Wraps the process's single timer manager. Each Add function builds a timer whose notify object
 * carries the callback and the values a and b, sets its options, and passes ownership to the
 * manager, returning the pointer the manager now owns. The other three functions forward directly
 * to the manager.
 */
#include "agent/shell/TimerMan.h"

namespace nxr::shell {

TTimerManager& TimerManager() {
  // A function-local static is built once, on the first call (C++11 makes that initialisation
  // thread-safe), and destroyed at process exit.
  static TTimerManager manager;
  return manager;
}

TIntervalTimer* AddIntervalTimer(std::int32_t periodMs, std::uint8_t options, bool enabled, std::intptr_t a,
                                 std::intptr_t b, TTimerCallback callback) {
  auto timer = std::make_unique<TIntervalTimer>(std::make_unique<TCallEventNotify>(std::move(callback), a, b),
                                                periodMs);
  timer->Options = options;
  return TimerManager().Add(std::move(timer), enabled);
}

TFixedTimer* AddCronTimer(std::string_view schedule, std::uint8_t options, bool enabled, std::intptr_t a,
                          std::intptr_t b, TTimerCallback callback) {
  auto timer = std::make_unique<TFixedTimer>(std::make_unique<TCallEventNotify>(std::move(callback), a, b),
                                             schedule.substr(0, kMaxCronTextLength));
  timer->Options = options;
  return TimerManager().Add(std::move(timer), enabled);
}

void DeleteTimer(TTimer* timer) { TimerManager().Delete(timer); }
void EnableTimer(TTimer* timer) { TimerManager().Enable(timer); }
void DisableTimer(TTimer* timer) { TimerManager().Disable(timer); }

}  // namespace nxr::shell
