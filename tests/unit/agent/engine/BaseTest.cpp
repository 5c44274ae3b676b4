// The engine's base helpers: the owning list, size texts, dates, base64.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/engine/base/DateTime.h"
#include "agent/engine/base/SizeText.h"
#include "agent/engine/base/TBase64Decoder.h"
#include "agent/engine/base/TSpecObjectList.h"
#include "agent/engine/pass/TDownloader.h"
#include "tests/support/Env.h"
#include "tests/unit/agent/engine/EngineTestUtil.h"

namespace nxr::engine {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;

// Base is the list's element type, and Derived must be accepted as one. Unrelated is a polymorphic
// type outside that hierarchy, which Add must refuse.
struct Base {
  virtual ~Base() = default;
  int v = 0;
};
struct Derived : Base {};
struct Unrelated {
  virtual ~Unrelated() = default;
};

// A nil item, a foreign class and an index out of range each raise ESpecListError with their own
// text. The refused adds leave the list empty, which is why the first good Add returns index 0.
TEST(TSpecObjectList, RaisesItsThreeErrors) {
  TSpecObjectList<Base> list(true);
  Base* nil = nullptr;
  EXPECT_THROW(
      {
        try {
          list.Add(nil);
        } catch (const ESpecListError& e) {
          EXPECT_STREQ(e.what(), "Cannot have an item that is nil");
          throw;
        }
      },
      ESpecListError);
  Unrelated other;
  try {
    list.Add(&other);
    FAIL();
  } catch (const ESpecListError& e) {
    EXPECT_STREQ(e.what(), "Attempted to add an object of an unknown class");
  }
  EXPECT_EQ(list.Add(new Derived), 0);
  EXPECT_EQ(list.Add(new Base), 1);
  // With two items the valid indexes are 0 and 1, so -1 and 2 lie just outside on either side.
  // Both Items and Delete must check them, and Count stays 2.
  for (int bad : {-1, 2}) {
    try {
      list.Items(bad);
      FAIL();
    } catch (const ESpecListError& e) {
      EXPECT_STREQ(e.what(), "Index is out of bounds");
    }
    EXPECT_THROW(list.Delete(bad), ESpecListError);
  }
  EXPECT_EQ(list.Count(), 2);
}

TEST(TSpecObjectList, SortsAndOwns) {
  TSpecObjectList<Base> list(true);
  for (int v : {3, 1, 2}) {
    auto* b = new Base;
    b->v = v;
    list.Add(b);
  }
  // The comparator returns a signed difference, negative when a belongs first, which here orders
  // the items 1, 2, 3.
  list.Sort([](const Base* a, const Base* b) { return a->v - b->v; });
  EXPECT_EQ(list[0]->v, 1);
  EXPECT_EQ(list[2]->v, 3);
  list.Delete(0);
  EXPECT_EQ(list.Count(), 2);
  Base kept;
  // A list built with false borrows its items, so Clear only empties it and leaves kept, a stack
  // object, alone.
  TSpecObjectList<Base> borrowed(false);
  borrowed.Add(&kept);
  borrowed.Clear();  // must not free what it does not own (ASan would tell)
}

// Sizes below 1048576 bytes are shown in Кб, up to 1073741824 in Мб, and in Гб above that, each
// with one decimal and the given separator. For example, 1048575 bytes is 1023.999 Кб and rounds
// to 1024,0 without moving to the next unit.
TEST(FormatSizeText, DecimalCommaTable) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0,0 Кб"},         {1536, "1,5 Кб"},       {1048575, "1024,0 Кб"},
      {1048576, "1,0 Мб"},   {1073741823, "1024,0 Мб"}, {1073741824, "1,0 Гб"},
      {5368709120LL, "5,0 Гб"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSizeText(c.bytes, ','), c.text) << c.bytes;
  EXPECT_EQ(FormatSizeText(1536, '.'), "1.5 Кб");
}

// Dates count days from 30 December 1899 as 0, with the time of day as a fraction: 1 January 2025
// is 45658, and noon adds 0.5. ParseUpdDate takes only day.month.year with an optional time, and
// refuses impossible days such as 31 February.
TEST(DateTime, EpochAndForms) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDate(2025, 1, 1), 45658.0);
  EXPECT_EQ(ParseUpdDate("01.01.2025"), 45658.0);
  EXPECT_EQ(ParseUpdDate("1.1.2025 12:00"), 45658.5);
  for (const char* bad : {"", "2025-01-01", "31.02.2025", "01/01/2025", "1.1.2025x", "aa.bb.cccc"})
    EXPECT_FALSE(ParseUpdDate(bad)) << bad;
  EXPECT_EQ(ParseStateDate("2025-01-01 12:00:00"), 45658.5);
  EXPECT_EQ(ParseStateDate("01/01/2025"), 45658.0);
  EXPECT_FALSE(ParseStateDate("yesterday"));
}

#ifndef _WIN32
// The local state's dates are in the user's short date format first (here
// the C locale's month/day/year), the fixed forms after that.
TEST(DateTime, StateDatesInTheUserLocaleThenFixedForms) {
  // LC_ALL=C fixes the user's short date format as month/day/year whatever the machine's setting;
  // ScopedEnv puts the variable back afterwards.
  nxr::test::ScopedEnv all("LC_ALL", "C");
  const double march10 = *EncodeDateTime(2024, 3, 10, 13, 5, 0);
  EXPECT_EQ(ParseStateDate("03/10/24 13:05:00"), march10);
  EXPECT_EQ(ParseStateDate("03/10/24 01:05:00 PM"), march10);
  EXPECT_EQ(ParseStateDate("10.03.2024 13:05:00"), march10);  // fixed form
  EXPECT_EQ(ParseStateDate("2024-03-10 13:05:00"), march10);   // fixed form
  EXPECT_FALSE(ParseStateDate("02/30/24"));                    // no such day, in any form

  // LoadDbState parses the dates in the state file by the same locale-first rule.
  TempDir dir;
  TDownloader d(0);
  d.Locations.DbStateFile = dir.Folder() + "dbstate.xml";
  WriteAll(d.Locations.DbStateFile,
           "<root><updateInfo><u id='5' date='03/10/24 13:05:00'/></updateInfo></root>");
  ASSERT_TRUE(d.LoadDbState());
  EXPECT_EQ(d.DbState[0]->Date, march10);
}

#endif

// Characters outside the alphabet, spaces and line breaks included, are skipped without ending a
// group.
TEST(Base64, SkipsNonAlphabetAndCarriesGroupsAcrossCalls) {
  const struct {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"QU\r\nJD\n", "ABC"},
      {"Q U J D R A", "ABCD"},  // a trailing group of two gives one byte
      {"QQ==QUI=", "AAB"},     // padding ends a group, decoding goes on
      {"!!QUJD!!", "ABC"},
  };
  for (const auto& c : cases) EXPECT_EQ(TBase64Decoder::DecodeAll(c.text), c.bytes) << c.text;
  // Every split point of a text gives the same bytes.
  const std::string data = test::RandomBytes(100, 7);
  const std::string text = Base64Encode(data);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    TBase64Decoder d;
    std::vector<std::uint8_t> out(200);
    std::size_t n = d.Decode(std::string_view(text).substr(0, cut), out.data());
    n += d.Decode(std::string_view(text).substr(cut), out.data() + n);
    n += d.Finish(out.data() + n);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(out.data()), n), data) << cut;
  }
}

}  // namespace
}  // namespace nxr::engine
