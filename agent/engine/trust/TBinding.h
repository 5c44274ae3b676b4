#pragma once
// What the signed chain binds a document or file to (TSignedManifest.h):
// its size in bytes and its BLAKE2b-256 hash (TContentHash) as hex.
#include <cstdint>
#include <string>
#include <string_view>

namespace nxr::engine {

struct TBinding {
  std::int64_t Size = -1;
  std::string Hash;
  bool Matches(std::int64_t size, std::string_view hash) const { return size == Size && hash == Hash; }
};

}  // namespace nxr::engine
