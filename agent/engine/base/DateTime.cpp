/*
 * Converts calendar dates to day counts since 1899-12-30, with the time of day as a fraction, and
 * back to Unix seconds through local time. It parses update dates (d.m.y) and state file dates,
 * the latter tried in the user's locale, then fixed separator forms, then ISO. Small helpers
 * consume digits and an optional time from a string_view in place, so each parse is a chain of
 * reads that fails on the first mismatch.
 */
#include "agent/engine/base/DateTime.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <string>

#include "agent/engine/base/TextUtil.h"
#include "platform/Locale.h"

namespace nxr::engine {
namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Example 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and the result is
  // 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

constexpr long long kUnixEpochDays = 25569;  // 1970-01-01 in days since 1899-12-30

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads 1..maxDigits decimal digits.
bool ReadNumber(std::string_view& s, int minDigits, int maxDigits, int& out) {
  // On failure the view is left untouched, and on success exactly the digits read are removed.
  int n = 0, v = 0;
  while (n < maxDigits && n < static_cast<int>(s.size()) && s[n] >= '0' && s[n] <= '9') {
    v = v * 10 + (s[n] - '0');
    ++n;
  }
  if (n < minDigits) return false;
  s.remove_prefix(static_cast<std::size_t>(n));
  out = v;
  return true;
}

int FullYear(int y, int digits) {
  if (digits > 2) return y;
  // Example: a two-digit year 49 becomes 2049, and 50 becomes 1950.
  return y < 50 ? 2000 + y : 1900 + y;
}

// "h:mm[:ss]" after blanks, or nothing at all.
bool ReadOptionalTime(std::string_view s, int& h, int& mi, int& sec) {
  h = mi = sec = 0;
  std::size_t blanks = 0;
  while (blanks < s.size() && s[blanks] == ' ') ++blanks;
  s.remove_prefix(blanks);
  if (s.empty()) return true;
  // A time must be separated from the date by at least one blank, so "1.2.2020x" is refused.
  if (blanks == 0) return false;
  if (!ReadNumber(s, 1, 2, h) || s.empty() || s[0] != ':') return false;
  s.remove_prefix(1);
  if (!ReadNumber(s, 1, 2, mi)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!ReadNumber(s, 1, 2, sec)) return false;
  }
  // The view must be fully consumed, so trailing text after the time is refused.
  return s.empty() && h < 24 && mi < 60 && sec < 60;
}

std::optional<double> ParseDayMonthYear(std::string_view text, std::string_view separators) {
  std::string_view s = TrimBlanks(text);
  int d = 0, m = 0, y = 0;
  if (!ReadNumber(s, 1, 2, d) || s.empty() || separators.find(s[0]) == std::string_view::npos)
    return std::nullopt;
  const char sep = s[0];
  s.remove_prefix(1);
  if (!ReadNumber(s, 1, 2, m) || s.empty() || s[0] != sep) return std::nullopt;
  s.remove_prefix(1);
  std::size_t before = s.size();
  if (!ReadNumber(s, 2, 4, y)) return std::nullopt;
  int digits = static_cast<int>(before - s.size());
  // A three-digit year is refused. Two digits go through FullYear and four are taken as they are.
  if (digits == 3) return std::nullopt;
  int h, mi, sec;
  if (!ReadOptionalTime(s, h, mi, sec)) return std::nullopt;
  return EncodeDateTime(FullYear(y, digits), m, d, h, mi, sec);
}

}  // namespace

std::optional<double> EncodeDate(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month))
    return std::nullopt;
  return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month),
                                           static_cast<unsigned>(day)) +
                             kUnixEpochDays);
}

std::optional<double> EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                                     int millisecond) {
  auto date = EncodeDate(year, month, day);
  if (!date || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999)
    return std::nullopt;
  double frac = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / 86400000.0;
  // Days before 1899-12-30 carry the time of day as a positive fraction
  // below a negative whole part.
  return *date >= 0 ? *date + frac : *date - frac;
}

double NowAsDateTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Before 1970 the remainder can be negative, hence the clamp to 0 below.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm tm = platform::LocalTimeOf(t);
  // A leap second of 60 is clamped to 59, since EncodeDateTime refuses 60.
  auto v = EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec > 59 ? 59 : tm.tm_sec, static_cast<int>(ms < 0 ? 0 : ms));
  return v.value_or(0.0);
}

std::optional<double> ParseUpdDate(std::string_view text) { return ParseDayMonthYear(text, "."); }

std::optional<double> ParseStateDate(std::string_view text) {
  if (auto tm = platform::ParseUserShortDateTime(text)) {
    if (auto v = EncodeDateTime(tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour,
                                tm->tm_min, tm->tm_sec))
      return v;
  }
  // The fixed forms, for a file written under another locale than the user's.
  if (auto v = ParseDayMonthYear(text, "./-")) return v;
  // ISO form.
  std::string_view s = TrimBlanks(text);
  int y = 0, m = 0, d = 0;
  if (!ReadNumber(s, 4, 4, y) || s.empty() || s[0] != '-') return std::nullopt;
  s.remove_prefix(1);
  if (!ReadNumber(s, 1, 2, m) || s.empty() || s[0] != '-') return std::nullopt;
  s.remove_prefix(1);
  if (!ReadNumber(s, 1, 2, d)) return std::nullopt;
  if (!s.empty() && s[0] == 'T') {
    // The 'T' is replaced by a blank so that ReadOptionalTime's rule of a leading blank is met.
    std::string withBlank(" ");
    withBlank.append(s.substr(1));
    int h, mi, sec;
    if (!ReadOptionalTime(withBlank, h, mi, sec)) return std::nullopt;
    return EncodeDateTime(y, m, d, h, mi, sec);
  }
  int h, mi, sec;
  if (!ReadOptionalTime(s, h, mi, sec)) return std::nullopt;
  return EncodeDateTime(y, m, d, h, mi, sec);
}

std::optional<std::int64_t> UnixFromLocalDateTime(double days) {
  // Days before 25569, which is 1970-01-01, are refused along with non-finite values.
  if (!std::isfinite(days) || days < 25569.0 || days > 2958466.0) return std::nullopt;
  const double whole = std::floor(days);
  // Rounding can give 86400 seconds. That is left in tm_sec, and mktime carries it into the next
  // day.
  const long long seconds = std::llround((days - whole) * 86400.0);
  // Civil date of the day (days since 1970-01-01).
  long long z = static_cast<long long>(whole) - 25569 + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_sec = static_cast<int>(seconds);
  // tm_isdst -1 lets mktime decide whether daylight saving applies, so the result is local time.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace nxr::engine
