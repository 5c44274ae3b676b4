/*
 * Reads a length-prefixed string from a ByteStream, checking the length against the bytes that
 * remain before any are taken.
 */
#include "agent/engine/store/SaveStream.h"

namespace nxr::engine {

std::string ReadStreamString(ByteStream& stream) {
  const std::size_t start = stream.Position();
  const std::int32_t length = stream.ReadI32();
  if (length < 0 || static_cast<std::size_t>(length) > stream.Remaining()) {
    stream.Seek(start);
    throw StreamError("string length out of range");
  }
  return stream.ReadBytes(static_cast<std::size_t>(length));
}

}  // namespace nxr::engine
