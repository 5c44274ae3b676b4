#pragma once
// A timer that fires in each second of the local time that its schedule
// matches, when the service sees that second.
#include <ctime>
#include <string_view>

#include "agent/shell/TCron.h"
#include "agent/shell/TTimer.h"

namespace nxr::shell {

class TFixedTimer : public TTimer {
 public:
  TFixedTimer(std::unique_ptr<TNotify> notifier, std::string_view schedule)
      : TTimer(std::move(notifier)), Schedule(schedule) {}

  TCron Schedule;
  std::time_t LastFired = 0;  // 0: never
};

}  // namespace nxr::shell
