#pragma once
// The digest of an open file by any hash of the engine's shape (Update,
// HexDigest): TMd5 and TContentHash.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/FileSystem.h"

namespace nxr::engine {

// From where the file stands, up to the size it had when it was opened, so
// that a file that keeps growing cannot keep the loop going.
template <class Hash>
std::string DigestOfOpenFile(platform::File& f) {
  std::uint64_t left = f.Size();
  Hash hash;
  // Small blocks stay in the processor's cache between the read and the hash.
  constexpr std::size_t kBlock = 64 << 10;
  std::unique_ptr<char[]> buf(new char[kBlock]);
  while (left > 0) {
    const std::size_t n = f.Read(buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock)));
    if (n == 0) break;
    hash.Update(buf.get(), n);
    left -= n;
  }
  return hash.HexDigest();
}

}  // namespace nxr::engine
