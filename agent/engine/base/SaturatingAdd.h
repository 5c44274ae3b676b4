#pragma once
// Sums of sizes that a server's documents give (any 64-bit value): they stick
// at the ends of the range instead of overflowing.
#include <cstdint>
#include <limits>

namespace nxr::engine {

constexpr std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

static_assert(SaturatingAdd(std::numeric_limits<std::int64_t>::max(), 1) == std::numeric_limits<std::int64_t>::max());
static_assert(SaturatingAdd(std::numeric_limits<std::int64_t>::min(), -1) == std::numeric_limits<std::int64_t>::min());

}  // namespace nxr::engine
