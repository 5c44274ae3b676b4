#pragma once
// Length-prefixed strings of the agent's small binary files.
#include <string>

#include "common/ByteStream.h"

namespace nxr::engine {

// Reads a signed 32-bit little-endian length L, then L bytes, which form the
// string (no conversion). A negative length or one beyond the end of the
// stream throws StreamError and leaves the position where it was.
std::string ReadStreamString(ByteStream& stream);

}  // namespace nxr::engine
