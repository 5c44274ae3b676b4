#pragma once
// A timer that fires each time its accumulated enabled time reaches its
// period: first one period after it was enabled, then every period. Disabled,
// it keeps what it has accumulated. A period below 1 ms never fires.
#include <cstdint>

#include "agent/shell/TTimer.h"

namespace nxr::shell {

class TIntervalTimer : public TTimer {
 public:
  TIntervalTimer(std::unique_ptr<TNotify> notifier, std::int32_t period)
      : TTimer(std::move(notifier)), Period(period) {}

  void ScheduleChanged() override { Accumulated = 0; }

  std::int32_t Period;           // milliseconds
  std::int64_t Accumulated = 0;  // milliseconds of enabled time since the last firing
  // Service clock (ms) up to which Accumulated is counted; meaningful while enabled.
  std::int64_t CountedUntil = 0;
};

}  // namespace nxr::shell
