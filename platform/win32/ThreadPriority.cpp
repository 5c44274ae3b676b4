/*
 * Raises the calling thread to time-critical priority; true when the system accepts it.
 */
#include "platform/ThreadPriority.h"

#include "platform/win32/Win32.h"

namespace nxr::platform {

bool RaiseThreadToTimeCritical() {
  return ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != 0;
}

}  // namespace nxr::platform
