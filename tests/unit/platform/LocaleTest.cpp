/*
 * Checks that ParseUserShortDateTime reads a short date, with or without a time, in the LC_TIME
 * format that the environment names. Each case runs under its own LC_ALL, and cases whose locale
 * is not installed are skipped.
 */
#include "platform/Locale.h"

#include <gtest/gtest.h>
#include <locale.h>

#include "tests/support/Env.h"

namespace nxr::platform {
namespace {

// newlocale returns a null locale_t for an unknown name, so a non-null result proves the locale
// exists; the object is freed at once because only its existence matters.
bool LocaleInstalled(const char* name) {
  locale_t loc = ::newlocale(LC_TIME_MASK, name, static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  ::freelocale(loc);
  return true;
}

// Dates of other programs are read in the environment's LC_TIME, whatever
// the process locale is.
TEST(Locale, ShortDateTimeFollowsTheEnvironment) {
  const struct {
    const char* locale;
    const char* text;
    int year, month, day, hour, minute, second;  // year 0: not readable
  } cases[] = {
      // C: "%m/%d/%y" and "%H:%M:%S" or "%I:%M:%S %p".
      {"C", "03/10/24 13:05:00", 2024, 3, 10, 13, 5, 0},
      {"C", " 03/10/24 ", 2024, 3, 10, 0, 0, 0},
      {"C", "03/10/24 01:05:09 PM", 2024, 3, 10, 13, 5, 9},
      {"C", "10.03.2024 13:05:00", 0, 0, 0, 0, 0, 0},
      {"C", "03/10/24x", 0, 0, 0, 0, 0, 0},
      {"C", "03/10/24 13:05:00 tomorrow", 0, 0, 0, 0, 0, 0},
      {"C", "", 0, 0, 0, 0, 0, 0},
      // Russian: "%d.%m.%Y" and "%T".
      {"ru_RU.UTF-8", "10.03.2024 13:05:00", 2024, 3, 10, 13, 5, 0},
      {"ru_RU.UTF-8", "10.03.2024", 2024, 3, 10, 0, 0, 0},
      {"ru_RU.UTF-8", "03/10/24", 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    if (!LocaleInstalled(c.locale)) continue;
    // LC_ALL overrides LC_TIME and LANG, so this one variable decides which locale's format the
    // parser sees.
    test::ScopedEnv all("LC_ALL", c.locale);
    auto tm = ParseUserShortDateTime(c.text);
    if (c.year == 0) {
      EXPECT_FALSE(tm) << c.locale << " " << c.text;
      continue;
    }
    ASSERT_TRUE(tm) << c.locale << " " << c.text;
    // tm_year counts from 1900 and tm_mon from 0, so 2024-03 comes back as 124 and 2; the
    // additions turn these back into the table's numbers.
    EXPECT_EQ(tm->tm_year + 1900, c.year) << c.text;
    EXPECT_EQ(tm->tm_mon + 1, c.month) << c.text;
    EXPECT_EQ(tm->tm_mday, c.day) << c.text;
    EXPECT_EQ(tm->tm_hour, c.hour) << c.text;
    EXPECT_EQ(tm->tm_min, c.minute) << c.text;
    EXPECT_EQ(tm->tm_sec, c.second) << c.text;
  }
  // POSIX requires the C locale, so the C cases above were never all skipped.
  EXPECT_TRUE(LocaleInstalled("C"));
}

}  // namespace
}  // namespace nxr::platform
