#pragma once
// The scrambled form of the proxy password in the settings file.
//
// A byte-wise cipher with a running 16-bit key: output = input XOR (key >> 8),
// then key = (scrambled byte + key) * kScrambleMultiplier + kScrambleAddend
// (mod 65536), starting from kScrambleStart. It only keeps the password from
// being read at a glance; every program that writes the setting must use the
// same three constants (docs/admin.md, the proxy password).
//
// Stored forms, tried in this order when reading:
//  1. hexadecimal text, two digits a byte, whose bytes begin with "###_": the
//     scrambled password follows the prefix (the form the writers use, as the
//     scrambled bytes may be anything, including line breaks);
//  2. anything else: the text itself is the scrambled password.
#include <cstdint>
#include <string>
#include <string_view>

namespace nxr::shell {

inline constexpr std::uint16_t kScrambleStart = 0x6A3D;
inline constexpr std::uint16_t kScrambleMultiplier = 0xB5C1;
inline constexpr std::uint16_t kScrambleAddend = 0x1F93;

std::string ScramblePassword(std::string_view plain);
std::string UnscramblePassword(std::string_view scrambled);

// Bytes of a hexadecimal text, two digits a byte; decoding stops at the first
// pair that is not hexadecimal (and before an odd last digit).
std::string DecodeHexBytes(std::string_view text);
// "###_" + scrambled, as hexadecimal text (upper case): the value to store.
std::string StoredPasswordValue(std::string_view plain);
// The password from a stored value in either form; empty for an empty value.
std::string PasswordFromStoredValue(std::string_view stored);

}  // namespace nxr::shell
