#pragma once
// The clock of the agent's interval timers. Their periods are real time: an
// hour's interval that spans a suspend of the machine is due an hour after it
// began, suspend included. The standard monotonic clock stops while Linux
// sleeps, so the seam counts on a clock that does not: CLOCK_BOOTTIME on Linux,
// GetTickCount64 on Windows (QueryUnbiasedInterruptTime would leave the sleep
// out). Any thread.
#include <cstdint>

namespace nxr::platform {

// Milliseconds since an unspecified start (the system's boot), the time the
// machine slept included; never goes back.
std::int64_t SleepCountingMs();

}  // namespace nxr::platform
