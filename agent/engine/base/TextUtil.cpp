/*
 * Text helpers that do not depend on the locale: trimming, ASCII case folding for comparison and
 * search, and integer parsing. ParseInt32 narrows the result of ParseInt64, which reads decimal or
 * hexadecimal and rejects any value that does not fit.
 */
#include "agent/engine/base/TextUtil.h"

#include <limits>

namespace nxr::engine {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string_view TrimBlanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::size_t FindNoCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  // Tries the needle at every start position, so the cost grows with the product of the two
  // lengths.
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (EqualsNoCase(haystack.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  s = TrimBlanks(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // '$' or "0x" after the sign switches to base 16; for example, "-$FF" gives -255.
  if (!s.empty() && s[0] == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  for (char c : s) {
    int d = base == 10 ? ((c >= '0' && c <= '9') ? c - '0' : -1) : HexValue(c);
    if (d < 0) return std::nullopt;
    // Rejects the digit before v * base - d could go below the int64 minimum.
    if (v < (kMin + d) / base) return std::nullopt;
    v = v * base - d;
  }
  if (negative) return v;
  // The magnitude 2^63 fits only as a negative value, so "9223372036854775808" without a minus
  // sign is rejected.
  if (v == kMin) return std::nullopt;
  return -v;
}

std::optional<std::int32_t> ParseInt32(std::string_view s) {
  auto v = ParseInt64(s);
  // Values outside the 32-bit range give nullopt instead of being truncated.
  if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

}  // namespace nxr::engine
