#pragma once
// The functions by which the agent uses the process's one timer service.
// The service is created at the first call and freed when the process ends.
// Thread rules: those of TTimerManager.
#include <cstdint>
#include <string_view>

#include "agent/shell/TCallEventNotify.h"
#include "agent/shell/TTimerManager.h"

namespace nxr::shell {

// Schedule texts longer than this are cut.
inline constexpr std::size_t kMaxCronTextLength = 255;

TTimerManager& TimerManager();

TIntervalTimer* AddIntervalTimer(std::int32_t periodMs, std::uint8_t options, bool enabled, std::intptr_t a,
                                 std::intptr_t b, TTimerCallback callback);
TFixedTimer* AddCronTimer(std::string_view schedule, std::uint8_t options, bool enabled, std::intptr_t a,
                          std::intptr_t b, TTimerCallback callback);
void DeleteTimer(TTimer* timer);
void EnableTimer(TTimer* timer);
void DisableTimer(TTimer* timer);

}  // namespace nxr::shell
