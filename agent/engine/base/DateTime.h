#pragma once
// Date-times as the agent's files store them: days since 30 December 1899
// 00:00 as a double, the fraction being the time of day.
#include <cstdint>
#include <optional>
#include <string_view>

namespace nxr::engine {

// Days of a calendar date; nullopt for a date that does not exist.
std::optional<double> EncodeDate(int year, int month, int day);
std::optional<double> EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                                     int millisecond = 0);

// The current local time.
double NowAsDateTime();
// A local date-time as seconds since 1970 (the system's time zone rules);
// nullopt for one before 1970, past 9999 or that is no number.
std::optional<std::int64_t> UnixFromLocalDateTime(double days);

// Day, month and year in the order and with the separator of
// UpdFormatSettings ("dd.mm.yyyy"; one or two digits for day and month, two
// or four for the year), optionally followed by blanks and a time
// "h:mm[:ss]". nullopt when the text is not of that form.
std::optional<double> ParseUpdDate(std::string_view text);

// A date of the local state file, written in the short date and time format
// of the user's locale (platform::ParseUserShortDateTime). When the text is
// not of that form, the fixed forms are tried: day, month and year separated
// by '.', '/' or '-', or ISO "yyyy-mm-dd", each optionally followed by a
// time "h:mm[:ss]". nullopt when none reads a real date.
std::optional<double> ParseStateDate(std::string_view text);

}  // namespace nxr::engine
