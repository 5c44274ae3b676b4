#pragma once
// How many descriptors (files and sockets) the process may hold open.
#include <cstdint>

namespace nxr::platform {

// Raises the soft limit on open descriptors to the hard limit and returns the
// limit now in force; 0 when the platform sets no such per-process limit
// (Windows sockets are not counted against one).
std::uint64_t RaiseDescriptorLimit();

}  // namespace nxr::platform
