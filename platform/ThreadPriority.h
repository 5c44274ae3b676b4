#pragma once
// Scheduling priority of the calling thread.

namespace nxr::platform {

// Raises the calling thread to the highest priority the platform grants a
// short, mostly sleeping thread (Windows: THREAD_PRIORITY_TIME_CRITICAL;
// Linux: the lowest real-time priority, which needs the privilege for it).
// False, with the priority unchanged, when the system refuses.
bool RaiseThreadToTimeCritical();

}  // namespace nxr::platform
