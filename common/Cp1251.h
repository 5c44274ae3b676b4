#pragma once
// Windows-1251, the code page of every text on the wire and in the shared
// binary files, whatever the platform. Source files stay UTF-8; literals that
// travel are converted with Utf8ToCp1251.
#include <string>
#include <string_view>

namespace nxr {

// Bytes with no Windows-1251 form become '?'.
std::string Utf8ToCp1251(std::string_view utf8);
// Invalid UTF-8 never reaches the output: the one undefined byte 0x98 becomes U+FFFD.
std::string Cp1251ToUtf8(std::string_view cp1251);

// Upper-casing with the case mapping of code page 1251 (Latin and Cyrillic
// letters), independent of the process locale.
char UpperCp1251(char c);
std::string UpperCp1251(std::string_view s);

// Case-insensitive comparison under the same mapping.
bool EqualsIgnoreCaseCp1251(std::string_view a, std::string_view b);

}  // namespace nxr
