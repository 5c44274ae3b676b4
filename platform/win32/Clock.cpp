/*
 * Gives a millisecond count from GetTickCount64.
 */
#include "platform/Clock.h"

#include "platform/win32/Win32.h"

namespace nxr::platform {

std::int64_t SleepCountingMs() { return static_cast<std::int64_t>(::GetTickCount64()); }

}  // namespace nxr::platform
