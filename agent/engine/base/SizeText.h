#pragma once
// Sizes as the tray shows them, and the date and number settings of the
// manifest's texts.
#include <cstdint>
#include <string>

namespace nxr::engine {

// Date settings of the manifest's `date` attribute.
struct TFormatSettings {
  char DateSeparator = '.';
  std::string ShortDateFormat = "dd.mm.yyyy";
  char DecimalSeparator = '.';  // the user's, taken once
};
const TFormatSettings& UpdFormatSettings();

// "1,5 Кб", "12,0 Мб", "1,0 Гб": one decimal, the user's decimal separator
// (or the one given), UTF-8. Texts for display are UTF-8; the tray turns
// them into whatever its toolkit needs.
std::string FormatSizeText(std::int64_t bytes);
std::string FormatSizeText(std::int64_t bytes, char decimalSeparator);

}  // namespace nxr::engine
