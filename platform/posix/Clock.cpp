/*
 * Returns milliseconds from CLOCK_BOOTTIME, a clock that keeps counting while the system is
 * asleep.
 */
#include "platform/Clock.h"

#include <time.h>

namespace nxr::platform {

std::int64_t SleepCountingMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace nxr::platform
