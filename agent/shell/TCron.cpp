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

std::optional<std::time_t> TCron::NextMatch(std::time_t after, int horizonDays) const {
  if (!CanEverMatch()) return std::nullopt;
  const std::time_t limit = after + static_cast<std::time_t>(horizonDays) * 86400;
  std::time_t t = after + 1;
  while (t <= limit) {
    const std::tm tm = platform::LocalTimeOf(t);
    const int toNextMinute = tm.tm_sec < 60 ? 60 - tm.tm_sec : 1;
    const int toNextHour = (59 - tm.tm_min) * 60 + toNextMinute;
    if (!Has(DayOfMonth, tm.tm_mday) || !Has(Month, tm.tm_mon + 1) || !Has(DayOfWeek, tm.tm_wday))
      t += (23 - tm.tm_hour) * 3600 + toNextHour;
    else if (!Has(Hour, tm.tm_hour))
      t += toNextHour;
    else if (!Has(Minute, tm.tm_min))
      t += toNextMinute;
    else if (!Has(Second, tm.tm_sec))
      t += 1;
    else
      return t;
  }
  return std::nullopt;
}

}  // namespace nxr::shell
