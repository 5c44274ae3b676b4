#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/shell/TCallEventNotify.h"
#include "agent/shell/TCron.h"
#include "agent/shell/TTimerManager.h"
#include "agent/shell/TimerMan.h"
#include "platform/Locale.h"
#include "support/Env.h"

namespace nxr::shell {
namespace {

std::tm At(int wday, int hour, int min, int sec, int mday = 15, int month = 6) {
  std::tm t{};
  t.tm_wday = wday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_mday = mday;
  t.tm_mon = month - 1;
  return t;
}

TEST(Cron, ParseAndMatch) {
  struct Case {
    const char* text;
    std::tm time;
    bool matches;
  } cases[] = {
      {"0 5 14 * * 1,4", At(1, 14, 5, 0), true},   {"0 5 14 * * 1,4", At(4, 14, 5, 0), true},
      {"0 5 14 * * 1,4", At(2, 14, 5, 0), false},  {"0 5 14 * * 1,4", At(1, 14, 5, 1), false},
      {"0 5 14 * * 0", At(0, 14, 5, 0), true},     {"0 5 14 * * 0", At(6, 14, 5, 0), false},
      {"0 5 14", At(3, 14, 5, 0), true},           {"0 05 14", At(3, 14, 5, 0), true},
      {"0 5 14", At(3, 14, 6, 0), false},          {"", At(3, 1, 2, 3), true},
      {"0 0+20", At(3, 9, 40, 0), true},           {"0 0+20", At(3, 9, 30, 0), false},
      {"0 10-30+10", At(3, 9, 30, 0), true},       {"0 10-30+10", At(3, 9, 35, 0), false},
      {"0 1-5", At(3, 9, 5, 0), true},             {"0 1-5", At(3, 9, 6, 0), false},
      {"0 */7", At(3, 9, 59, 0), true},            {"0 5 14 * 6", At(3, 14, 5, 0, 1, 6), true},
      {"0 5 14 1", At(3, 14, 5, 0, 2), false},     {"  5", At(3, 14, 5, 0), false},  // empty words empty fields
  };
  for (const auto& c : cases) EXPECT_EQ(TCron(c.text).Matches(c.time), c.matches) << c.text;
}

TEST(Cron, FieldItems) {
  auto values = [](const char* word) {
    TCron cron;
    cron.ParseField(TCron::Minute, word);
    std::vector<int> out;
    for (int v = 0; v < 64; ++v)
      if (cron.Has(TCron::Minute, v)) out.push_back(v);
    return out;
  };
  using V = std::vector<int>;
  struct Case {
    const char* word;
    V expected;
  } cases[] = {
      {"5", {5}},
      {"1-5", {1, 2, 3, 4, 5}},
      {"0+15", {0, 15, 30, 45}},
      {"10-30+10", {10, 20, 30}},
      {"1,3,5", {1, 3, 5}},
      {"0+20", {0, 20, 40}},
      {"50+0", {50, 51, 52, 53, 54, 55, 56, 57, 58, 59}},  // step 0 means 1; with a step the end is 59
      {"50-+5", {50, 55}},              // an end that is no number: 59 with a step
      {"50-5x+5", {50, 55}},
      {"7-3", {7}},                     // the start is set even above the end
      {"60", {}},                       // nothing above 59
      {"x", {0}},                       // no digits read as 0
      {" 7", {7}},                      // leading blanks skipped
      {"1,,3", {0, 1, 3}},
      {"", {}},
      {"a*", V()},                      // filled below
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    if (std::string(c.word) == "a*") {
      EXPECT_EQ(values(c.word).size(), 64u);
      continue;
    }
    EXPECT_EQ(values(c.word), c.expected) << c.word;
  }
}

TEST(Cron, NeverMatchingSchedules) {
  for (const char* text : {"0 5 14 * * 7", "0 5 25", "0 60 14", "60", "0 0 0 32", "0 0 0 * 13"}) {
    const TCron cron(text);
    EXPECT_FALSE(cron.CanEverMatch()) << text;
    EXPECT_FALSE(cron.NextMatch(1700000000)) << text;
  }
}

TEST(Cron, WordsAndTextsAreCut) {
  // A word of 63 characters is read whole; a longer one loses what follows.
  const std::string list63 = "1,3," + std::string(58, '0') + "5";  // ...,0000...05 = 5, 63 characters
  ASSERT_EQ(list63.size(), 63u);
  TCron whole;
  whole.ParseField(TCron::Minute, list63);
  EXPECT_TRUE(whole.Has(TCron::Minute, 5));
  TCron cut;
  cut.ParseField(TCron::Minute, list63 + "7");  // 64 characters: the item reads 5, not 57
  EXPECT_TRUE(cut.Has(TCron::Minute, 5));
  EXPECT_FALSE(cut.Has(TCron::Minute, 57));

  // Texts of the service are cut at 255 characters: "35" of the sixth word becomes "3".
  std::string text = "0";
  for (int i = 0; i < 24; ++i) text += ",0";
  for (int i = 0; i < 4; ++i) text += " *" + std::string(49, 'x');
  text += " 35";
  ASSERT_EQ(text.size(), kMaxCronTextLength + 1);
  EXPECT_TRUE(TCron(text).Has(TCron::DayOfWeek, 35));
  auto* timer = AddCronTimer(text, 0, false, 0, 0, nullptr);
  EXPECT_TRUE(timer->Schedule.Has(TCron::DayOfWeek, 3));
  EXPECT_FALSE(timer->Schedule.Has(TCron::DayOfWeek, 35));
  DeleteTimer(timer);
}

TEST(Cron, NextMatchIsTheFirstMatchingSecond) {
  const std::time_t from = 1767225600 + 12345;  // some moment of 2026
  for (const char* text : {"0 5 14", "30 0+20", "0 5 14 * * 1,4", "* * 3"}) {
    const TCron cron(text);
    const auto next = cron.NextMatch(from);
    ASSERT_TRUE(next) << text;
    EXPECT_TRUE(cron.Matches(platform::LocalTimeOf(*next))) << text;
    for (std::time_t t = from + 1; t < *next; ++t)
      ASSERT_FALSE(cron.Matches(platform::LocalTimeOf(t))) << text << " at " << t;
  }
}

// A day on which the clock changes, with the zone of the machine's users
// set for the test (and put back afterwards).
class CronClockChange : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::RefreshTimeZone();
    // 2026-07-01 12:00 UTC is 14:00 summer time in Berlin: the zone's rules
    // are there (a machine without tzdata reads the name as UTC).
    const std::time_t july = UtcOf(2026, 7, 1, 12);
    if (platform::LocalTimeOf(july).tm_hour != 14)
      GTEST_SKIP() << "the C runtime knows no zone Europe/Berlin here (tzdata missing, or a runtime without "
                      "the zone database)";
  }
  void TearDown() override {
    tz_.reset();
    platform::RefreshTimeZone();
  }
  static std::time_t UtcOf(int y, unsigned m, unsigned d, int hour) {
    using namespace std::chrono;
    return system_clock::to_time_t(sys_days{year{y} / month{m} / day{d}} + hours{hour});
  }
  // The seconds in which a timer of the schedule fires from `from` for 26
  // hours, the service looking at every second or, as it does while it waits
  // for cron timers, at each match and at least once a minute.
  static std::vector<std::time_t> Fires(const TCron& cron, std::time_t from, bool everySecond) {
    std::vector<std::time_t> fires;
    std::time_t previous = -1, lastFired = 0;
    for (std::time_t s = from; s < from + 26 * 3600;) {
      if (cron.FiresAt(s, previous, lastFired)) fires.push_back(lastFired = s);
      previous = s;
      if (everySecond) {
        ++s;
      } else {
        const auto match = cron.NextMatch(s);
        s = match ? std::min(*match, s + 60) : s + 60;
      }
    }
    return fires;
  }
  std::unique_ptr<test::ScopedEnv> tz_ = std::make_unique<test::ScopedEnv>("TZ", "Europe/Berlin");
};

TEST_F(CronClockChange, ATaskFiresOnceWhenTheClockSkipsOrRepeatsItsHour) {
  const struct {
    const char* day;
    std::time_t from;  // the local midnight that begins the day
    const char* schedule;
    int hour, minute, isDst;  // the local time of its one fire
  } cases[] = {
      // 2026-03-29: 02:00 CET is followed by 03:00 CEST.
      {"spring", UtcOf(2026, 3, 28, 23), "0 30 2", 3, 0, 1},
      {"spring", UtcOf(2026, 3, 28, 23), "0 59 1", 1, 59, 0},
      {"spring", UtcOf(2026, 3, 28, 23), "0 0 3", 3, 0, 1},
      // 2026-10-25: 03:00 CEST is followed by 02:00 CET.
      {"autumn", UtcOf(2026, 10, 24, 22), "0 30 2", 2, 30, 1},
      {"autumn", UtcOf(2026, 10, 24, 22), "0 59 1", 1, 59, 1},
      {"autumn", UtcOf(2026, 10, 24, 22), "0 0 3", 3, 0, 0},
  };
  for (const auto& c : cases) {
    const TCron cron(c.schedule);
    for (bool everySecond : {true, false}) {
      const char* looks = everySecond ? "every second" : "as the service wakes";
      std::vector<std::time_t> onTheDay;
      const int mday = platform::LocalTimeOf(c.from + 3600).tm_mday;
      for (std::time_t f : Fires(cron, c.from, everySecond))
        if (platform::LocalTimeOf(f).tm_mday == mday) onTheDay.push_back(f);
      ASSERT_EQ(onTheDay.size(), 1u) << c.day << " " << c.schedule << ", " << looks;
      const std::tm at = platform::LocalTimeOf(onTheDay[0]);
      EXPECT_EQ(at.tm_hour, c.hour) << c.day << " " << c.schedule << ", " << looks;
      EXPECT_EQ(at.tm_min, c.minute) << c.day << " " << c.schedule << ", " << looks;
      EXPECT_EQ(at.tm_sec, 0) << c.day << " " << c.schedule << ", " << looks;
      EXPECT_EQ(at.tm_isdst, c.isDst) << c.day << " " << c.schedule << ", " << looks;
    }
  }
}

// The schedule as shown (NextMatch, one after the other) is the schedule as
// run (FiresAt, looked at every second) around both changes of the clock:
// a skipped time fires at the jump, a repeated one once, and an hourly task
// loses the repeat of its hour in the autumn.
TEST_F(CronClockChange, NextMatchFollowsTheRuleOfFiresAt) {
  const std::time_t days[] = {UtcOf(2027, 3, 27, 23), UtcOf(2027, 10, 30, 22)};  // local midnights
  for (const char* schedule : {"0 30 2", "0 0", "0 59 1", "0 0 3", "0 0+15 2", "30 * 2"})
    for (std::time_t from : days) {
      const TCron cron(schedule);
      std::vector<std::time_t> shown;
      for (std::time_t t = from - 1;;) {
        const auto m = cron.NextMatch(t);
        if (!m || *m >= from + 26 * 3600) break;
        shown.push_back(t = *m);
      }
      EXPECT_EQ(shown, Fires(cron, from, true)) << schedule << " from " << from;
    }
  // A daily 02:30 shown for the days around each change.
  const TCron daily("0 30 2");
  auto nextFour = [&](std::time_t from) {
    std::vector<std::string> out;
    for (std::time_t t = from; out.size() < 4;) {
      t = *daily.NextMatch(t);
      char text[32];
      const std::tm l = platform::LocalTimeOf(t);
      std::strftime(text, sizeof text, "%m-%d %H:%M", &l);
      out.push_back(text);
    }
    return out;
  };
  EXPECT_EQ(nextFour(UtcOf(2027, 3, 26, 0)),
            (std::vector<std::string>{"03-26 02:30", "03-27 02:30", "03-28 03:00", "03-29 02:30"}));
  EXPECT_EQ(nextFour(UtcOf(2027, 10, 29, 0)),
            (std::vector<std::string>{"10-29 02:30", "10-30 02:30", "10-31 02:30", "11-01 02:30"}));
}

// Zones in the plain form that every C runtime reads.
TEST(LocalClock, AChangeOfZoneIsFollowed) {
  const std::time_t noon = 1782907200;  // 2026-07-01 12:00 UTC
  {
    test::ScopedEnv tz("TZ", "UTC0");
    platform::RefreshTimeZone();
    EXPECT_EQ(platform::LocalTimeOf(noon).tm_hour, 12);
    test::SetEnv("TZ", "XYZ-3");
    platform::RefreshTimeZone();
    EXPECT_EQ(platform::LocalTimeOf(noon).tm_hour, 15);
  }
  platform::RefreshTimeZone();
}

// Waits (bounded) until the predicate holds.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

TEST(TimerService, IntervalTimersFireEnabledOnly) {
  TTimerManager manager;
  std::atomic<int> fastCount{0}, disabledCount{0};
  std::atomic<std::intptr_t> seenA{0};
  auto* fast = manager.Add(std::make_unique<TIntervalTimer>(
                               std::make_unique<TCallEventNotify>(
                                   [&](TTimer*, std::intptr_t a, std::intptr_t) {
                                     seenA = a;
                                     ++fastCount;
                                   },
                                   42, 0),
                               20),
                           false);
  auto* off = manager.Add(std::make_unique<TIntervalTimer>(
                              std::make_unique<TCallEventNotify>(
                                  [&](TTimer*, std::intptr_t, std::intptr_t) { ++disabledCount; }, 0, 0),
                              20),
                          false);
  auto* zero = manager.Add(std::make_unique<TIntervalTimer>(std::make_unique<TNotify>(), 0), true);
  (void)zero;  // a period of 0 never fires (and must not divide by it)
  manager.Enable(fast);
  EXPECT_TRUE(Eventually([&] { return fastCount >= 3; }));
  EXPECT_EQ(seenA, 42);
  manager.Disable(fast);
  const int frozen = fastCount;
  // The disabled timer has run through many periods by the time the enabled one fires again.
  manager.Enable(off);
  EXPECT_TRUE(Eventually([&] { return disabledCount >= 3; }));
  EXPECT_LE(fastCount - frozen, 1) << "a timer disabled during a step may fire once more, not again";
  manager.Delete(off);
  manager.Delete(fast);
}

TEST(TimerService, DeleteWaitsForTheTimersOwnNotification) {
  TTimerManager manager;
  std::promise<void> entered;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> inside{false}, once{false};
  auto* timer = manager.Add(std::make_unique<TIntervalTimer>(
                                std::make_unique<TCallEventNotify>(
                                    [&](TTimer*, std::intptr_t, std::intptr_t) {
                                      if (once.exchange(true)) return;
                                      inside = true;
                                      entered.set_value();
                                      std::unique_lock lock(m);
                                      cv.wait(lock, [&] { return release; });
                                      inside = false;
                                    },
                                    0, 0),
                                10),
                            true);
  entered.get_future().wait();
  auto deleting = std::async(std::launch::async, [&] { manager.Delete(timer); });
  // The deletion cannot finish while the notification runs.
  EXPECT_EQ(deleting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(inside);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  deleting.wait();
  EXPECT_FALSE(inside);
}

TEST(TimerService, ThreadNotifyPostsTheTimer) {
  TTimerManager manager;
  TThreadQueue queue;
  auto* timer = manager.Add(
      std::make_unique<TIntervalTimer>(std::make_unique<TThreadNotify>(queue.Id(), 0x400 + 7, 9), 10), true);
  const auto msg = queue.GetFor(std::chrono::seconds(10));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Message, 0x400u + 7);
  EXPECT_EQ(msg->WParam, 9u);
  EXPECT_EQ(msg->LParam, reinterpret_cast<std::intptr_t>(timer));
  manager.Delete(timer);
  EXPECT_FALSE(PostThreadMessage(0, 1, 0, 0));
}

TEST(TimerService, CronTimerFiresInItsSecond) {
  TTimerManager manager;
  std::atomic<int> fired{0};
  std::atomic<std::time_t> firedAt{0};
  auto* timer = manager.Add(
      std::make_unique<TFixedTimer>(std::make_unique<TCallEventNotify>(
                                        [&](TTimer* t, std::intptr_t, std::intptr_t) {
                                          firedAt = static_cast<TFixedTimer*>(t)->LastFired;
                                          ++fired;
                                        },
                                        0, 0),
                                    "* * *"),
      true);
  ASSERT_TRUE(Eventually([&] { return fired >= 2; }));
  EXPECT_NE(firedAt.load(), 0);
  manager.Delete(timer);
}

}  // namespace
}  // namespace nxr::shell
