/*
 * Here the descriptor limit is never raised: the function always returns 0.
 */
#include "platform/Descriptors.h"

namespace nxr::platform {

std::uint64_t RaiseDescriptorLimit() { return 0; }

}  // namespace nxr::platform
