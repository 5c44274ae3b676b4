/*
 * No session-end descriptor exists on this platform: always -1.
 */
#include "platform/SessionEnd.h"

namespace nxr::platform {

int SessionEndDescriptor() { return -1; }

}  // namespace nxr::platform
