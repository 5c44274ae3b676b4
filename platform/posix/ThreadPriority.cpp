/*
 * Moves the calling thread to the SCHED_FIFO policy, and reports whether this succeeded.
 */
#include "platform/ThreadPriority.h"

#include <pthread.h>
#include <sched.h>

namespace nxr::platform {

bool RaiseThreadToTimeCritical() {
  sched_param param{};
  // It takes the lowest FIFO priority.
  param.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
  return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace nxr::platform
