/*
 * Parses date and time text written in the user's short-date and time pictures into a std::tm, and
 * reads a few locale and time-zone settings. ParseUserShortDateTime fetches the pictures and AM/PM
 * designators from the user locale through LocaleText. ParseDateTimeWithPictures trims the text,
 * runs ReadPicture over the date picture and then, after a blank, over the time picture, gathering
 * values in one Fields record. It then applies the 12-hour clock and two-digit year rules. The
 * helpers consume from the front of a string_view passed by reference, so each step advances the
 * same input.
 */
#include "platform/Locale.h"

#include <time.h>

#include <string>

#include "platform/win32/Win32.h"

namespace nxr::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  // An empty prefix never matches, so an empty designator cannot be taken as a zero-length match.
  if (prefix.empty() || s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (LowerAscii(s[i]) != LowerAscii(prefix[i])) return false;
  return true;
}

// Takes between minDigits and maxDigits leading digits. For example, "7/3" with 1..2 gives 7 and
// leaves "/3". Too few digits fails without consuming anything.
bool ReadDigits(std::string_view& s, std::size_t minDigits, std::size_t maxDigits, int& out) {
  std::size_t n = 0;
  int v = 0;
  while (n < maxDigits && n < s.size() && IsDigit(s[n])) v = v * 10 + (s[n++] - '0');
  if (n < minDigits) return false;
  s.remove_prefix(n);
  out = v;
  return true;
}

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Counts the year digits actually read, so "25" and "2025" can be told apart later.
  int yearDigits = 0;
  bool twelveHour = false, pm = false, am = false;
};

// Reads s by a Windows picture: d/dd day, ddd/dddd day name (skipped), M/MM
// month, y/yy/yyyy year, g/gg era (skipped), h/hh and H/HH hour, m/mm
// minute, s/ss second, t/tt designator, '...' literal text, anything else
// literally, a blank matching any run of blanks. With partialTime the text
// may end once the hour and minute are read (a time written without seconds).
bool ReadPicture(std::string_view& s, std::string_view picture, std::string_view am,
                 std::string_view pm, Fields& f, bool partialTime) {
  bool haveHour = false, haveMinute = false;
  std::size_t i = 0;
  while (i < picture.size()) {
    // Lets "14:05" satisfy "HH:mm:ss": after mm the input is empty, so this returns before the ':'
    // literal would fail.
    if (partialTime && s.empty() && haveHour && haveMinute) return true;
    const char c = picture[i];
    if (c == '\'') {
      const std::size_t end = picture.find('\'', i + 1);
      // An unclosed quote takes the rest of the picture as the literal.
      const std::string_view lit =
          picture.substr(i + 1, (end == std::string_view::npos ? picture.size() : end) - i - 1);
      if (s.substr(0, lit.size()) != lit) return false;
      s.remove_prefix(lit.size());
      i = end == std::string_view::npos ? picture.size() : end + 1;
      continue;
    }
    // n is the length of the run of one letter, e.g. 4 for "dddd".
    std::size_t n = 1;
    while (i + n < picture.size() && picture[i + n] == c) ++n;
    switch (c) {
      case 'd':
        if (n <= 2) {
          if (!ReadDigits(s, 1, 2, f.day)) return false;
        } else {
          // A day name is skipped as the characters up to a blank, digit or comma, and must have
          // at least one.
          std::size_t k = 0;
          while (k < s.size() && !IsBlank(s[k]) && !IsDigit(s[k]) && s[k] != ',') ++k;
          if (k == 0) return false;
          s.remove_prefix(k);
        }
        break;
      case 'M':
        if (n > 2 || !ReadDigits(s, 1, 2, f.month)) return false;  // month names: not a short date
        break;
      case 'y': {
        const std::size_t before = s.size();
        // y and yy read 1 to 2 digits; yyy and yyyy read 3 to 4.
        if (!ReadDigits(s, n <= 2 ? 1 : 3, n <= 2 ? 2 : 4, f.year)) return false;
        f.yearDigits = static_cast<int>(before - s.size());
        break;
      }
      case 'g': {
        std::size_t k = 0;
        while (k < s.size() && !IsBlank(s[k]) && !IsDigit(s[k])) ++k;
        s.remove_prefix(k);
        break;
      }
      case 'h':
      case 'H':
        if (!ReadDigits(s, 1, 2, f.hour)) return false;
        // The last hour token read decides whether the 12-hour rules apply.
        f.twelveHour = c == 'h';
        haveHour = true;
        break;
      case 'm':
        if (!ReadDigits(s, 1, 2, f.minute)) return false;
        haveMinute = true;
        break;
      case 's':
        if (!ReadDigits(s, 1, 2, f.second)) return false;
        break;
      case 't': {
        if (am.empty() && pm.empty()) break;
        // A single t matches only the first character of the designator, e.g. "A" of "AM".
        const std::string_view a = n == 1 ? am.substr(0, 1) : am;
        const std::string_view p = n == 1 ? pm.substr(0, 1) : pm;
        if (StartsWithNoCase(s, a)) {
          f.am = true;
          s.remove_prefix(a.size());
        } else if (StartsWithNoCase(s, p)) {
          f.pm = true;
          s.remove_prefix(p.size());
        } else {
          return false;
        }
        break;
      }
      // A blank in the picture matches zero or more blanks in the text.
      case ' ':
        while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
        break;
      default:
        // Any other character must appear as many times as it is repeated in the picture.
        for (std::size_t k = 0; k < n; ++k) {
          if (s.empty() || s.front() != c) return false;
          s.remove_prefix(1);
        }
        break;
    }
    i += n;
  }
  return true;
}

std::string LocaleText(LCTYPE type) {
  char buf[128] = {};
  const int n = ::GetLocaleInfoA(LOCALE_USER_DEFAULT, type, buf, sizeof buf);
  // The returned count includes the terminating null, hence n - 1. A count of 0 on failure gives
  // an empty string.
  return n > 1 ? std::string(buf, static_cast<std::size_t>(n - 1)) : std::string();
}

}  // namespace

char UserDecimalSeparator() {
  char buf[8] = {};
  // The locale value is read as a string and only its first character is used. '.' is returned
  // when nothing can be read.
  if (::GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buf, sizeof buf) <= 1 || buf[0] == '\0')
    return '.';
  return buf[0];
}

std::tm LocalTimeOf(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

// The runtime reads the zone (TZ, else the system's setting) once; _tzset
// reads it again.
void RefreshTimeZone() { ::_tzset(); }

std::optional<std::tm> ParseDateTimeWithPictures(std::string_view text, std::string_view datePicture,
                                                 std::string_view timePicture, std::string_view am,
                                                 std::string_view pm) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty() || datePicture.empty()) return std::nullopt;
  Fields f;
  if (!ReadPicture(text, datePicture, am, pm, f, false)) return std::nullopt;
  if (!text.empty()) {
    // The time must be set apart from the date by at least one blank.
    if (!IsBlank(text.front()) || timePicture.empty()) return std::nullopt;
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    if (!ReadPicture(text, timePicture, am, pm, f, true) || !text.empty()) return std::nullopt;
  }
  if (f.twelveHour) {
    // For example, 12 AM becomes 0, 1 PM becomes 13, and 12 PM stays 12. Without a designator the
    // hour is kept as read.
    if (f.hour < 1 || f.hour > 12) return std::nullopt;
    if (f.pm && f.hour < 12) f.hour += 12;
    if (f.am && f.hour == 12) f.hour = 0;
  }
  // Two-digit years as the system's calendar reads them by default.
  if (f.yearDigits <= 2) f.year += f.year < 30 ? 2000 : 1900;
  std::tm out{};
  // A year read as "29" has become 2029, giving tm_year 129. A picture with no y leaves year 0,
  // which becomes 2000. tm_wday, tm_yday and tm_isdst stay zero.
  out.tm_year = f.year - 1900;
  out.tm_mon = f.month - 1;
  out.tm_mday = f.day;
  out.tm_hour = f.hour;
  out.tm_min = f.minute;
  out.tm_sec = f.second;
  return out;
}

std::optional<std::tm> ParseUserShortDateTime(std::string_view text) {
  return ParseDateTimeWithPictures(text, LocaleText(LOCALE_SSHORTDATE), LocaleText(LOCALE_STIMEFORMAT),
                                   LocaleText(LOCALE_S1159), LocaleText(LOCALE_S2359));
}

}  // namespace nxr::platform
