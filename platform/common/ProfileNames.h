#pragma once
// Section and key names of profile files compare as the Windows profile
// functions compare them in ANSI files: letter case of ASCII ignored, other
// bytes as they are. Private to the platform implementations.
#include <string_view>

namespace nxr::platform {

inline bool SameProfileName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 0x20);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 0x20);
    if (x != y) return false;
  }
  return true;
}

}  // namespace nxr::platform
