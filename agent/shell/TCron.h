#pragma once
// A cron schedule: six sets of values, one per field in the order second,
// minute, hour, day of month, month, day of week (0 = Sunday). A time matches
// when each of its six values belongs to its field's set.
//
// Schedule text: up to six blank-separated words, one per field in that order;
// missing trailing words leave their fields full ("0 5 14" is 14:05:00 every
// day). A word containing "*" leaves its field full; otherwise it is a
// comma-separated list of items "start[-end][+step]", each number read from
// its leading digits (none reads as 0). A step of 0 or none is 1; with a step
// and no whole-number end, the end is 59. Values start, start+step, ... are
// set while at most 59 and at most the end; the start itself whenever it is
// at most 59. Words are cut at 63 characters.
//
// Plain value type; not shared between threads while it is changed.
#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

namespace nxr::shell {

class TCron {
 public:
  static constexpr std::size_t kMaxWordLength = 63;
  enum Field { Second, Minute, Hour, DayOfMonth, Month, DayOfWeek, kFieldCount };

  TCron() { Fields.fill(~std::uint64_t{0}); }
  explicit TCron(std::string_view text) { Parse(text); }

  // Replaces every field from the text.
  void Parse(std::string_view text);
  // Fills one field from one word.
  void ParseField(Field field, std::string_view word);

  bool Has(Field field, int value) const {
    return value >= 0 && value < 64 && ((Fields[field] >> value) & 1) != 0;
  }
  // tm_sec, tm_min, tm_hour, tm_mday, tm_mon + 1, tm_wday.
  bool Matches(const std::tm& local) const;
  // False when some field holds no value that a clock can show (a minute
  // field of "60", an hour of "25", a day of week of "7"): it never fires.
  bool CanEverMatch() const;
  // The first second after `after` in which a timer of this schedule fires
  // by the rule of FiresAt (its local time matches and was not shown before,
  // or the clock jumped over a matching local time just before it), looking
  // at most `horizonDays` ahead; nullopt when none. What the schedule is
  // shown to do is what runs.
  std::optional<std::time_t> NextMatch(std::time_t after, int horizonDays = 400) const;

  // How far back (seconds) the service's previous look may lie for FiresAt
  // to make up a skipped local time: a little more than the longest the
  // timer service sleeps while cron timers exist. A machine that slept across
  // the change of the clock misses such a time, as it misses any other.
  static constexpr std::time_t kSkippedTimesWindow = 180;
  // Whether a timer of this schedule fires in second `now`, the service
  // having looked at the local clock last in second `previous` (-1: never)
  // and the timer having fired last in second `lastFired` (0: never):
  //  - in a second whose local time matches, unless the timer has fired at
  //    that very local time already: when summer time ends the clock repeats
  //    an hour, and a task of that hour fires in the first of the two only,
  //    unless it has not fired since that first showing (a task of every
  //    hour also skips the repeat of its minute);
  //  - in the first second that the service sees after the clock jumped
  //    forward (summer time begins), when a local time it skipped matches: a
  //    task at 02:30 on that day fires at the first existing time after it.
  // Reads the local clock through platform::LocalTimeOf.
  bool FiresAt(std::time_t now, std::time_t previous, std::time_t lastFired) const;

  std::array<std::uint64_t, kFieldCount> Fields;
};

}  // namespace nxr::shell
