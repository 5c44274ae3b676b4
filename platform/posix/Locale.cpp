#include "platform/Locale.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <string>

namespace nxr::platform {
namespace {

// Makes a locale the calling thread's for the scope (never the process's).
class ThreadLocale {
 public:
  explicit ThreadLocale(locale_t loc) : loc_(loc), old_(loc ? ::uselocale(loc) : nullptr) {}
  ~ThreadLocale() {
    if (loc_ == static_cast<locale_t>(0)) return;
    ::uselocale(old_);
    ::freelocale(loc_);
  }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;
  bool Valid() const { return loc_ != static_cast<locale_t>(0); }

 private:
  locale_t loc_;
  locale_t old_;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

char UserDecimalSeparator() {
  // A locale object of its own: the process locale (and other threads' use of
  // it) stays untouched.
  locale_t loc = ::newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return '.';
  const char* radix = ::nl_langinfo_l(RADIXCHAR, loc);
  char c = (radix != nullptr && radix[0] != '\0') ? radix[0] : '.';
  ::freelocale(loc);
  return c;
}

std::tm LocalTimeOf(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

// tzset, unlike localtime_r, reads TZ again, and without TZ looks whether
// /etc/localtime has changed since it was read.
void RefreshTimeZone() { ::tzset(); }

std::optional<std::tm> ParseUserShortDateTime(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // strptime reads with the thread's LC_TIME.
  ThreadLocale scope(::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0)));
  if (!scope.Valid()) return std::nullopt;
  const std::string s(text);
  std::tm date{};
  const char* rest = ::strptime(s.c_str(), ::nl_langinfo(D_FMT), &date);
  if (rest == nullptr) return std::nullopt;
  while (IsBlank(*rest)) ++rest;
  std::tm out{};
  out.tm_year = date.tm_year;
  out.tm_mon = date.tm_mon;
  out.tm_mday = date.tm_mday;
  if (*rest == '\0') return out;
  if (!IsBlank(rest[-1])) return std::nullopt;  // a time follows only after blanks
  for (nl_item item : {T_FMT, T_FMT_AMPM}) {
    const char* format = ::nl_langinfo(item);
    if (format == nullptr || *format == '\0') continue;
    std::tm time{};
    const char* end = ::strptime(rest, format, &time);
    if (end == nullptr) continue;
    while (IsBlank(*end)) ++end;
    if (*end != '\0') continue;
    out.tm_hour = time.tm_hour;
    out.tm_min = time.tm_min;
    out.tm_sec = time.tm_sec;
    return out;
  }
  return std::nullopt;
}

}  // namespace nxr::platform
