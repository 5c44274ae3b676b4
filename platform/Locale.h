#pragma once
// Facts of the user's locale that texts shown to the user, or written by
// other programs of the installation, depend on. Reading them never changes
// the locale of the process.
#include <ctime>
#include <optional>
#include <string_view>

namespace nxr::platform {

// The decimal separator of the user's number format (Windows: the user
// default locale's LOCALE_SDECIMAL; Linux: LC_NUMERIC of the environment).
// '.' when the system cannot tell; a multi-byte separator yields its first byte.
char UserDecimalSeparator();

// Broken-down local time of t in the user's time zone (thread-safe).
std::tm LocalTimeOf(std::time_t t);
// Takes up a change of the time zone since the last call (TZ, or the system's
// zone setting when the administrator changed it), for LocalTimeOf in every
// thread afterwards. LocalTimeOf alone keeps the zone it first read for the
// life of the process. Cheap enough to call before each schedule reckoning.
void RefreshTimeZone();

// Reads a date written in the user's short date format, optionally followed
// by blanks and a time in the user's time format (Windows: the user default
// locale's LOCALE_SSHORTDATE and LOCALE_STIMEFORMAT with its AM/PM
// designators; Linux: D_FMT and T_FMT, or T_FMT_AMPM, of LC_TIME of the
// environment, read with strptime). The whole text (blanks around it aside)
// must be read. Only tm_year (since 1900), tm_mon (0-11), tm_mday, tm_hour,
// tm_min and tm_sec are filled; they are not checked against the calendar.
// nullopt when the text is not of that form.
std::optional<std::tm> ParseUserShortDateTime(std::string_view text);

#ifdef _WIN32
// The same reading with given Windows date and time pictures ("M/d/yyyy",
// "h:mm:ss tt") and designators; what ParseUserShortDateTime uses.
std::optional<std::tm> ParseDateTimeWithPictures(std::string_view text, std::string_view datePicture,
                                                 std::string_view timePicture, std::string_view am,
                                                 std::string_view pm);
#endif

}  // namespace nxr::platform
