#include "agent/shell/TCron.h"

#include "platform/Locale.h"

namespace nxr::shell {

namespace {

// Cuts the text up to the first `sep` (dropped) off the front; the whole rest
// when there is none.
std::string_view CutFront(std::string_view& text, char sep) {
  const std::size_t p = text.find(sep);
  std::string_view head = text.substr(0, p);
  text = p == std::string_view::npos ? std::string_view() : text.substr(p + 1);
  return head;
}

// Leading blanks skipped, then the leading digits; 0 when there are none.
int ReadNumber(std::string_view s, bool* whole = nullptr) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  const std::size_t first = i;
  int v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    if (v < 1000) v = v * 10 + (s[i] - '0');  // anything this large is out of every field anyway
  if (whole) *whole = i > first && i == s.size();
  return v;
}

void SetItem(std::uint64_t& field, std::string_view item) {
  std::string_view range = item;
  std::optional<std::string_view> stepText;
  if (const std::size_t plus = item.find('+'); plus != std::string_view::npos) {
    range = item.substr(0, plus);
    stepText = item.substr(plus + 1);
  }
  std::string_view startText = range;
  std::optional<std::string_view> endText;
  if (const std::size_t dash = range.find('-'); dash != std::string_view::npos) {
    startText = range.substr(0, dash);
    endText = range.substr(dash + 1);
  }
  int step = stepText ? ReadNumber(*stepText) : 0;
  if (step == 0) step = 1;
  const int start = ReadNumber(startText);
  bool endWhole = false;
  int end = endText ? ReadNumber(*endText, &endWhole) : 0;
  if (stepText && (!endText || !endWhole)) end = 59;
  if (start <= 59) field |= std::uint64_t{1} << start;
  for (int v = start + step; v <= 59 && v <= end; v += step) field |= std::uint64_t{1} << v;
}

constexpr std::uint64_t Range(int lo, int hi) {
  std::uint64_t bits = 0;
  for (int v = lo; v <= hi; ++v) bits |= std::uint64_t{1} << v;
  return bits;
}

// A local time as seconds of a clock without zone changes (days since
// 1970-01-01 of the proleptic Gregorian calendar), so that local times can be
// counted through and compared across a change of the clock.
std::int64_t WallSeconds(const std::tm& t) {
  std::int64_t y = t.tm_year + 1900;
  const int m = t.tm_mon + 1;
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.tm_mday - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

// The fields that Matches reads of a local time in WallSeconds.
std::tm WallTime(std::int64_t wall) {
  std::int64_t days = wall >= 0 ? wall / 86400 : (wall - 86399) / 86400;
  const std::int64_t secs = wall - days * 86400;
  std::tm t{};
  t.tm_hour = static_cast<int>(secs / 3600);
  t.tm_min = static_cast<int>(secs / 60 % 60);
  t.tm_sec = static_cast<int>(secs % 60);
  t.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  t.tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.tm_mon = m - 1;
  t.tm_year = static_cast<int>(yoe + era * 400 + (m <= 2) - 1900);
  return t;
}

// How far the local clock runs ahead of the zone-less count in second t.
std::int64_t LocalOffset(std::time_t t) { return WallSeconds(platform::LocalTimeOf(t)) - t; }

}  // namespace

void TCron::Parse(std::string_view text) {
  Fields.fill(~std::uint64_t{0});
  for (int f = 0; f < kFieldCount && !text.empty(); ++f) ParseField(static_cast<Field>(f), CutFront(text, ' '));
}

void TCron::ParseField(Field field, std::string_view word) {
  word = word.substr(0, kMaxWordLength);
  if (word.find('*') != std::string_view::npos) {
    Fields[field] = ~std::uint64_t{0};
    return;
  }
  Fields[field] = 0;
  while (!word.empty()) SetItem(Fields[field], CutFront(word, ','));
}

bool TCron::Matches(const std::tm& t) const {
  return Has(Second, t.tm_sec) && Has(Minute, t.tm_min) && Has(Hour, t.tm_hour) && Has(DayOfMonth, t.tm_mday) &&
         Has(Month, t.tm_mon + 1) && Has(DayOfWeek, t.tm_wday);
}

bool TCron::CanEverMatch() const {
  // Leap seconds (60) are left out: a schedule that needs one is as good as never.
  return (Fields[Second] & Range(0, 59)) && (Fields[Minute] & Range(0, 59)) && (Fields[Hour] & Range(0, 23)) &&
         (Fields[DayOfMonth] & Range(1, 31)) && (Fields[Month] & Range(1, 12)) && (Fields[DayOfWeek] & Range(0, 6));
}

namespace {

// The second that showed the local time of second t before, in the hour or
// two that a change of the clock repeats (summer time ends); nullopt when t
// shows it first. Changes are never closer than a few hours, so one look four
// hours back finds it.
std::optional<std::time_t> EarlierShowing(std::time_t t) {
  const std::int64_t back = LocalOffset(t - 4 * 3600) - LocalOffset(t);
  if (back <= 0 || WallSeconds(platform::LocalTimeOf(t - back)) != WallSeconds(platform::LocalTimeOf(t)))
    return std::nullopt;
  return t - static_cast<std::time_t>(back);
}

}  // namespace

std::optional<std::time_t> TCron::NextMatch(std::time_t after, int horizonDays) const {
  if (!CanEverMatch()) return std::nullopt;
  const std::time_t limit = after + static_cast<std::time_t>(horizonDays) * 86400;
  std::time_t t = after + 1;
  while (t <= limit) {
    const std::tm tm = platform::LocalTimeOf(t);
    const int toNextMinute = tm.tm_sec < 60 ? 60 - tm.tm_sec : 1;
    const int toNextHour = (59 - tm.tm_min) * 60 + toNextMinute;
    std::time_t step = 0;
    if (!Has(DayOfMonth, tm.tm_mday) || !Has(Month, tm.tm_mon + 1) || !Has(DayOfWeek, tm.tm_wday))
      step = (23 - tm.tm_hour) * 3600 + toNextHour;
    else if (!Has(Hour, tm.tm_hour))
      step = toNextHour;
    else if (!Has(Minute, tm.tm_min))
      step = toNextMinute;
    else if (!Has(Second, tm.tm_sec))
      step = 1;
    else if (!EarlierShowing(t))
      return t;
    else
      step = 1;  // FiresAt: a repeated local time fires only the first time
    std::time_t next = t + step;
    // The steps count local time: never step across a change of the clock,
    // and where it jumps forward, the times it skips fire at once (FiresAt).
    const std::int64_t offset = LocalOffset(t);
    if (LocalOffset(next) != offset) {
      std::time_t lo = t, hi = next;  // offset(lo) == offset, offset(hi) differs
      while (hi - lo > 1) {
        const std::time_t mid = lo + (hi - lo) / 2;
        (LocalOffset(mid) == offset ? lo : hi) = mid;
      }
      if (LocalOffset(hi) > offset && hi <= limit) {
        const std::int64_t firstAfter = WallSeconds(platform::LocalTimeOf(hi));
        for (std::int64_t w = WallSeconds(platform::LocalTimeOf(lo)) + 1; w < firstAfter; ++w)
          if (Matches(WallTime(w))) return hi;
      }
      next = hi;
    }
    t = next;
  }
  return std::nullopt;
}

bool TCron::FiresAt(std::time_t now, std::time_t previous, std::time_t lastFired) const {
  const std::tm local = platform::LocalTimeOf(now);
  if (Matches(local)) {
    if (lastFired <= 0 || lastFired >= now) return true;
    // A repeated local time fires only when the timer has not fired since
    // that time was first shown (it fired then, or later in the first hour).
    const auto earlier = EarlierShowing(now);
    if (earlier && lastFired >= *earlier) return false;
    return WallSeconds(platform::LocalTimeOf(lastFired)) != WallSeconds(local);
  }

  if (previous < 0 || previous >= now || now - previous > kSkippedTimesWindow) return false;
  const std::int64_t before = LocalOffset(previous);
  if (LocalOffset(now) <= before) return false;
  // The clock went forward since the last look: find the second it did
  // (offsets change once in so short a span) and the local times it skipped.
  std::time_t lo = previous, hi = now;  // offset(lo) == before, offset(hi) > before
  while (hi - lo > 1) {
    const std::time_t mid = lo + (hi - lo) / 2;
    (LocalOffset(mid) == before ? lo : hi) = mid;
  }
  const std::int64_t lastBefore = WallSeconds(platform::LocalTimeOf(lo));
  const std::int64_t firstAfter = WallSeconds(platform::LocalTimeOf(hi));
  for (std::int64_t w = lastBefore + 1; w < firstAfter; ++w)
    if (Matches(WallTime(w))) return true;
  return false;
}

}  // namespace nxr::shell
