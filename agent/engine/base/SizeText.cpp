/*
 * Formats byte counts for the tray with one decimal, in units of 1024, 1048576 or 1073741824
 * bytes. It also keeps the process-wide format settings, whose decimal separator is taken from the
 * user's locale. The one-argument FormatSizeText gets that separator through UpdFormatSettings.
 */
#include "agent/engine/base/SizeText.h"

#include <charconv>

#include "platform/Locale.h"

namespace nxr::engine {

const TFormatSettings& UpdFormatSettings() {
  // The lambda runs only on the first call, so a later change to the user's locale is not picked
  // up.
  static const TFormatSettings settings = [] {
    TFormatSettings s;
    s.DecimalSeparator = platform::UserDecimalSeparator();
    return s;
  }();
  return settings;
}

std::string FormatSizeText(std::int64_t bytes) {
  return FormatSizeText(bytes, UpdFormatSettings().DecimalSeparator);
}

std::string FormatSizeText(std::int64_t bytes, char decimalSeparator) {
  const double v = static_cast<double>(bytes);
  double scaled;
  const char* unit;
  // Example: 1536 bytes is below 1048576, so scaled is 1.5; to_chars writes "1.5" and the dot is
  // then replaced by the separator.
  if (v < 1048576.0) {
    scaled = v / 1024.0;
    unit = " Кб";
  } else if (v < 1073741824.0) {
    scaled = v / 1048576.0;
    unit = " Мб";
  } else {
    scaled = v / 1073741824.0;
    unit = " Гб";
  }
  // to_chars ignores the process locale; the separator is put in afterwards.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, scaled, std::chars_format::fixed, 1);
  std::string text(buf, res.ptr);
  if (auto dot = text.find('.'); dot != std::string::npos) text[dot] = decimalSeparator;
  return text + unit;
}

}  // namespace nxr::engine
