/*
 * Tests the name helpers the stores use before touching disk. One decides whether a wire name is a
 * single plain entry, one builds its native path inside a folder, and one matches a suffix in any
 * letter case.
 */
#include "server/stores/StoreFileName.h"

#include <gtest/gtest.h>

#include "common/Cp1251.h"
#include "platform/Folders.h"

namespace nxr::server {
namespace {

TEST(IsPlainFileName, RefusesEverythingThatCouldLeaveTheFolder) {
  struct Case {
    std::string name;
    bool plain;
  };
  // Names made only of dots, or of dots and spaces, are refused, as is any colon. Reserved device
  // names are refused in any case, with or without an extension. `CONSOLE` and `COM0` are not
  // reserved, so they pass.
  const Case cases[] = {
      {"x.ini", true},
      {"Bob", true},
      {".hidden", true},
      {"a..b", true},
      {Utf8ToCp1251("Отчёт.INI"), true},
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {".. ", false},
      {"../x", false},
      {"a/b", false},
      {"a\\b", false},
      {"..\\x", false},
      {"C:x", false},
      {"x:stream", false},
      {std::string("x\0y", 3), false},
      {"CON", false},
      {"nul.ini", false},
      {"Com1.txt", false},
      {"LPT9", false},
      {"CONSOLE.ini", true},
      {"COM0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.plain) << "'" << c.name << "'";
}

TEST(PathInFolder, JoinsConvertedNameAndSuffix) {
  const std::string d(1, platform::kPathDelimiter);
  // The name is converted and joined with a delimiter when the folder lacks one, and the suffix is
  // appended. An empty folder or a name that is not plain gives `nullopt`.
  EXPECT_EQ(PathInFolder("f" + d, "Bob", ".str"), "f" + d + "Bob.str");
  EXPECT_EQ(PathInFolder("f", "a.ini"), "f" + d + "a.ini");
  EXPECT_EQ(PathInFolder("", "a.ini"), std::nullopt);
  EXPECT_EQ(PathInFolder("f" + d, "../a"), std::nullopt);
}

TEST(EndsWithIgnoreCase, MatchesSuffixInAnyCase) {
  EXPECT_TRUE(EndsWithIgnoreCase("a.INI", ".ini"));
  EXPECT_TRUE(EndsWithIgnoreCase("b.Ini", ".INI"));
  EXPECT_TRUE(EndsWithIgnoreCase(".str", ".str"));
  EXPECT_FALSE(EndsWithIgnoreCase("a.ini.bak", ".ini"));
  // A name shorter than the suffix never matches.
  EXPECT_FALSE(EndsWithIgnoreCase("ini", ".ini"));
}

}  // namespace
}  // namespace nxr::server
