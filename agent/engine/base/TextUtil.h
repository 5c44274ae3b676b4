#pragma once
// Small text helpers of the engine, independent of the process locale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nxr::engine {

// Drops blanks and control characters (bytes up to 0x20) at both ends.
std::string_view TrimBlanks(std::string_view s);
// ASCII-only case-insensitive comparison (digests, ".xml").
bool EqualsNoCase(std::string_view a, std::string_view b);
// Position of the first case-insensitive occurrence of an ASCII needle.
std::size_t FindNoCase(std::string_view haystack, std::string_view needle);

// Integers as the settings and documents write them: optional blanks around,
// an optional sign, then decimal digits, or hexadecimal after "$" or "0x".
// nullopt when that is not the form or the value does not fit.
std::optional<std::int64_t> ParseInt64(std::string_view s);
std::optional<std::int32_t> ParseInt32(std::string_view s);

}  // namespace nxr::engine
