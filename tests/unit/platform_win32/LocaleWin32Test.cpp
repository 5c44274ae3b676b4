/*
 * Checks the Windows date and time parsing in two ways. ParseDateTimeWithPictures is run against a
 * table of date and time pictures with AM and PM markers, including texts it must refuse.
 * ParseUserShortDateTime is run on text the system itself writes in the user's short formats, so
 * that test holds whatever locale it runs under.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/Locale.h"

namespace nxr::platform {
namespace {

TEST(Win32Locale, DateTimeWithPictures) {
  // The cases show the rules. A missing time reads as midnight. 12 AM is hour 0 and 12 PM hour 12,
  // whatever the marker's case. Seconds may be left out, but minutes may not. Trailing text and
  // hour 13 with PM are refused. A quoted literal in the picture must appear in the text. An empty
  // date picture reads nothing.
  const struct {
    const char* date;
    const char* time;
    const char* text;
    int year, month, day, hour, minute, second;  // year 0: not readable
  } cases[] = {
      {"M/d/yyyy", "h:mm:ss tt", "3/10/2024 1:05:00 PM", 2024, 3, 10, 13, 5, 0},
      {"M/d/yyyy", "h:mm:ss tt", "3/10/2024 12:30:00 AM", 2024, 3, 10, 0, 30, 0},
      {"M/d/yyyy", "h:mm:ss tt", "3/10/2024 12:30:00 pm", 2024, 3, 10, 12, 30, 0},
      {"M/d/yyyy", "h:mm:ss tt", "3/10/2024", 2024, 3, 10, 0, 0, 0},
      {"M/d/yyyy", "h:mm:ss tt", "10.03.2024 13:05:00", 0, 0, 0, 0, 0, 0},
      {"M/d/yyyy", "h:mm:ss tt", "3/10/2024 13:05:00 PM", 0, 0, 0, 0, 0, 0},
      {"dd.MM.yyyy", "H:mm:ss", "10.03.2024 13:05:00", 2024, 3, 10, 13, 5, 0},
      {"dd.MM.yyyy", "H:mm:ss", "10.03.2024 13:05", 2024, 3, 10, 13, 5, 0},
      {"dd.MM.yyyy", "H:mm:ss", "10.03.2024 13", 0, 0, 0, 0, 0, 0},
      {"dd.MM.yyyy", "H:mm:ss", "10.03.2024x", 0, 0, 0, 0, 0, 0},
      {"dd.MM.yy", "HH:mm", "10.03.24 07:15", 2024, 3, 10, 7, 15, 0},
      {"yyyy-MM-dd", "HH:mm:ss", "2024-03-10 07:15:01", 2024, 3, 10, 7, 15, 1},
      {"dd/MM/yyyy 'г.'", "H:mm:ss", "10/03/2024 г. 7:15:01", 2024, 3, 10, 7, 15, 1},
      {"", "H:mm:ss", "10.03.2024", 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto tm = ParseDateTimeWithPictures(c.text, c.date, c.time, "AM", "PM");
    if (c.year == 0) {
      EXPECT_FALSE(tm) << c.date << " " << c.text;
      continue;
    }
    ASSERT_TRUE(tm) << c.date << " " << c.text;
    // The result keeps the C tm layout, with years since 1900 and months from 0, so March 2024
    // comes back as tm_year 124 and tm_mon 2.
    EXPECT_EQ(tm->tm_year + 1900, c.year) << c.text;
    EXPECT_EQ(tm->tm_mon + 1, c.month) << c.text;
    EXPECT_EQ(tm->tm_mday, c.day) << c.text;
    EXPECT_EQ(tm->tm_hour, c.hour) << c.text;
    EXPECT_EQ(tm->tm_min, c.minute) << c.text;
    EXPECT_EQ(tm->tm_sec, c.second) << c.text;
  }
}

// Whatever the user's locale, a date and time the system writes in its
// short formats reads back.
TEST(Win32Locale, ReadsWhatTheSystemWritesInTheUserFormats) {
  SYSTEMTIME st{};
  st.wYear = 2024;
  st.wMonth = 3;
  st.wDay = 10;
  st.wHour = 13;
  st.wMinute = 5;
  st.wSecond = 9;
  char date[80] = {}, time[80] = {};
  ASSERT_GT(::GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, sizeof date), 0);
  ASSERT_GT(::GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &st, nullptr, time, sizeof time), 0);
  const std::string text = std::string(date) + " " + time;
  auto tm = ParseUserShortDateTime(text);
  ASSERT_TRUE(tm) << text;
  EXPECT_EQ(tm->tm_year + 1900, 2024) << text;
  EXPECT_EQ(tm->tm_mon + 1, 3) << text;
  EXPECT_EQ(tm->tm_mday, 10) << text;
  EXPECT_EQ(tm->tm_hour, 13) << text;
  EXPECT_EQ(tm->tm_min, 5) << text;
  EXPECT_EQ(tm->tm_sec, 9) << text;
}

}  // namespace
}  // namespace nxr::platform
