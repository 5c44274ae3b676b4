/*
 * Recognizes names that Windows treats specially, upper-casing only ASCII letters so the answer
 * never depends on the locale.
 */
#include "common/WindowsFileNames.h"

#include <array>
#include <string>

namespace nxr {
namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool IsWindowsDeviceName(std::string_view name) {
  // The base is the text before the first dot, or the whole name when there is none. Trailing
  // blanks are then dropped, so "com1 .txt" is tested as "COM1".
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string up;
  for (char c : base) up += AsciiUpper(c);
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto d : kPlain)
    if (up == d) return true;
  return up.size() == 4 && (up.compare(0, 3, "COM") == 0 || up.compare(0, 3, "LPT") == 0) &&
         up[3] >= '1' && up[3] <= '9';
}

bool EndsInDotOrBlank(std::string_view name) {
  return !name.empty() && (name.back() == '.' || name.back() == ' ');
}

}  // namespace nxr
