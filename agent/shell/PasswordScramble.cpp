/*
 * Turns the proxy password into its stored text and back. ScramblePassword and UnscramblePassword
 * run the same running-key cipher. The stored value puts the "###_" prefix before the scrambled
 * bytes and writes the whole as upper-case hex. PasswordFromStoredValue reverses
 * StoredPasswordValue and also takes unprefixed text as scrambled bytes.
 */
#include "agent/shell/PasswordScramble.h"

namespace nxr::shell {

namespace {

constexpr std::string_view kHexPrefix = "###_";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Both directions feed the scrambled byte into the key, so unscrambling follows the same key
// sequence as scrambling; the result wraps to 16 bits.
std::uint16_t NextKey(std::uint8_t scrambled, std::uint16_t key) {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(scrambled) + key) * kScrambleMultiplier +
                                    kScrambleAddend);
}

}  // namespace

std::string ScramblePassword(std::string_view plain) {
  std::string out;
  out.reserve(plain.size());
  std::uint16_t key = kScrambleStart;
  for (char ch : plain) {
    // Only the key's high byte masks the input: the first byte is XORed with 0x6A, so 'A' (0x41)
    // becomes 0x2B.
    const auto c = static_cast<std::uint8_t>(static_cast<std::uint8_t>(ch) ^ (key >> 8));
    out.push_back(static_cast<char>(c));
    key = NextKey(c, key);
  }
  return out;
}

std::string UnscramblePassword(std::string_view scrambled) {
  std::string out;
  out.reserve(scrambled.size());
  std::uint16_t key = kScrambleStart;
  for (char ch : scrambled) {
    const auto c = static_cast<std::uint8_t>(ch);
    out.push_back(static_cast<char>(c ^ (key >> 8)));
    key = NextKey(c, key);
  }
  return out;
}

std::string DecodeHexBytes(std::string_view text) {
  std::string out;
  // The test i + 1 < size stops before an odd last digit, and "41zz42" yields the single byte 0x41
  // because decoding stops at the first bad pair.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string StoredPasswordValue(std::string_view plain) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::string bytes = std::string(kHexPrefix) + ScramblePassword(plain);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string PasswordFromStoredValue(std::string_view stored) {
  const std::string bytes = DecodeHexBytes(stored);
  std::string_view scrambled = stored;
  // Hex text whose bytes lack the prefix is not decoded: the text itself is unscrambled.
  if (bytes.size() >= kHexPrefix.size() && std::string_view(bytes).substr(0, kHexPrefix.size()) == kHexPrefix)
    scrambled = std::string_view(bytes).substr(kHexPrefix.size());
  // An empty value and a bare prefix both give an empty password.
  if (scrambled.empty()) return {};
  return UnscramblePassword(scrambled);
}

}  // namespace nxr::shell
