/*
 * Tests the profile-file functions on an INI sample in a fresh test folder. The read calls must
 * find sections and keys regardless of letter case and surrounding spaces, and the first of any
 * duplicates wins. WriteProfileValue must change only the line or section it needs and create the
 * file when missing, but not its folder. It must refuse text that would add lines, sections or
 * comments, and keep the file's mode. SetUp writes the sample again before every test, so a test
 * that writes leaves nothing for the next one.
 */
#include "platform/ProfileFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestFolder.h"
#include "platform/FileSystem.h"

namespace nxr::platform {
namespace {

// Windows-1251 "Привет": values are bytes, never re-encoded.
const std::string kRaw = "\xCF\xF0\xE8\xE2\xE5\xF2";

// The sample mixes CRLF and LF endings and holds a comment, quoted and half-quoted values, a key
// repeated with other case and spacing, a line without '=', and a second section whose name
// differs from the first only in case.
const std::string kSample =
    "; agent settings\r\n"
    "[Main]\r\n"
    "Port = 31560 \r\n"
    "Name=\"Quoted Value\"\r\n"
    "Single='x'\r\n"
    "Half=\"abc\r\n"
    "Empty=\r\n"
    "Raw=" + kRaw + "\r\n"
    "  Dup  =first\r\n"
    "dup=second\r\n"
    "no equals sign here\r\n"
    "\r\n"
    "[Other]\n"
    "Port=1\n"
    "[main]\n"
    "Late=ignored\n";

class ProfileFileTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts from an unmodified sample.
  void SetUp() override { test::TestFolder::Write(File(), kSample); }
  std::string File() const { return dir_ / "settings.ini"; }
  test::TestFolder dir_;
};

TEST_F(ProfileFileTest, ReadsLikeTheWindowsProfileFunctions) {
  struct Case {
    const char* section;
    const char* key;
    // nullopt means the lookup must find nothing, which differs from the Empty case, where it must
    // find an empty string.
    std::optional<std::string> expected;
  } cases[] = {
      {"Main", "Port", "31560"},
      {"MAIN", "port", "31560"},
      {" Main ", " Port ", "31560"},
      {"Main", "Name", "Quoted Value"},
      {"Main", "Single", "x"},
      {"Main", "Half", "\"abc"},
      {"Main", "Empty", ""},
      {"Main", "Raw", kRaw},
      {"Main", "DUP", "first"},
      {"Other", "Port", "1"},
      {"Main", "Late", std::nullopt},
      {"Main", "Missing", std::nullopt},
      {"Absent", "Port", std::nullopt},
  };
  // Trace for the third case: the section " Main " and key " Port " are trimmed before matching,
  // and the stored "31560 " loses its trailing space. Matching quotes are stripped, as in Name and
  // Single, but Half keeps its single unmatched quote. Late is missing because only the first
  // "[Main]" counts.
  for (const Case& c : cases)
    EXPECT_EQ(ReadProfileString(File(), c.section, c.key), c.expected) << c.section << "/" << c.key;
  EXPECT_EQ(ReadProfileString(dir_ / "missing.ini", "Main", "Port"), std::nullopt);
}

TEST_F(ProfileFileTest, ListsSectionsAndKeysInFileOrder) {
  EXPECT_EQ(ReadProfileSections(File()), (std::vector<std::string>{"Main", "Other"}));
  // The section is asked for as "main". "dup" is left out as a second spelling of Dup, the line
  // without '=' gives no key, and Late is absent because the later section is ignored.
  EXPECT_EQ(ReadProfileKeys(File(), "main"),
            (std::vector<std::string>{"Port", "Name", "Single", "Half", "Empty", "Raw", "Dup"}));
  EXPECT_TRUE(ReadProfileKeys(File(), "Absent").empty());
  EXPECT_TRUE(ReadProfileSections(dir_ / "missing.ini").empty());
}

// Per the expected texts, a replaced line keeps the key's spelling and the spacing before '=' and
// keeps its own line ending. A new key goes after the section's last key, ahead of any blank line.
// A new section goes at the end with CRLF endings, and a missing final newline is added first.
TEST_F(ProfileFileTest, WritesChangeOnlyWhatTheyMust) {
  struct Case {
    const char* what;
    std::string initial;
    const char* section;
    const char* key;
    std::string value;
    std::string expected;
  } cases[] = {
      {"replace in place", "; c\r\n[Main]\r\nPort = 31560 \r\nName=a\r\n[X]\r\nPort=2\r\n", "MAIN", "port",
       "1000", "; c\r\n[Main]\r\nPort = 1000\r\nName=a\r\n[X]\r\nPort=2\r\n"},
      {"replace keeps LF line", "[Main]\nPort=1\nName=a\n", "Main", "Port", "2", "[Main]\nPort=2\nName=a\n"},
      {"new key ends its section", "[Main]\r\nA=1\r\n\r\n[X]\r\nB=2\r\n", "Main", "C", "3",
       "[Main]\r\nA=1\r\nC=3\r\n\r\n[X]\r\nB=2\r\n"},
      {"new key in empty section", "[Main]\r\n[X]\r\n", "main", "C", "3", "[Main]\r\nC=3\r\n[X]\r\n"},
      {"new key after unterminated line", "[Main]\r\nA=1", "Main", "C", "3", "[Main]\r\nA=1\r\nC=3\r\n"},
      {"new section at the end", "[Main]\nA=1\n", "DB", "DBFILE", "/x y/z.db",
       "[Main]\nA=1\n[DB]\r\nDBFILE=/x y/z.db\r\n"},
      {"new section after unterminated line", "[Main]\nA=1", "DB", "K", "v", "[Main]\nA=1\r\n[DB]\r\nK=v\r\n"},
      {"raw bytes", "", "Main", "User", kRaw, "[Main]\r\nUser=" + kRaw + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestFolder::Write(File(), c.initial);
    ASSERT_TRUE(WriteProfileValue(File(), c.section, c.key, c.value));
    EXPECT_EQ(test::TestFolder::Read(File()), c.expected);
    // Reading back through ReadProfileString shows that the written text parses to the same value.
    EXPECT_EQ(ReadProfileString(File(), c.section, c.key), c.value);
  }
  // No temporary file is left behind.
  EXPECT_EQ(ListDirectory(dir_.Path()).size(), 1u);
}

TEST_F(ProfileFileTest, CreatesTheFileButNotItsFolder) {
  const std::string fresh = dir_ / "fresh.ini";
  ASSERT_TRUE(WriteProfileValue(fresh, "Main", "Port", "31560"));
  EXPECT_EQ(test::TestFolder::Read(fresh), "[Main]\r\nPort=31560\r\n");

  const std::string nested = dir_ / "no-such-folder/settings.ini";
  // Writing fails rather than creating a missing parent folder, and the next check shows no folder
  // was made.
  EXPECT_FALSE(WriteProfileValue(nested, "Main", "Port", "1"));
  EXPECT_FALSE(DirectoryExists(dir_ / "no-such-folder"));
}

TEST_F(ProfileFileTest, RefusesTextThatWouldChangeTheFileStructure) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"Main", "Port", "1\r\n[Evil]\r\nx=1"}, {"Main", "Port", "1\nx=2"}, {"Ma]in", "Port", "1"},
      {"Main\n", "Port", "1"},                {"Main", "Po=rt", "1"},    {"Main", "", "1"},
      {"", "Port", "1"},                      {"Main", "[Port", "1"},   {"Main", ";Port", "1"},
  };
  // Every case has a newline, a ']' or '=' inside a name, a key that starts with '[' or ';', or an
  // empty name, so each write must fail.
  for (const Case& c : cases) EXPECT_FALSE(WriteProfileValue(File(), c.section, c.key, c.value)) << c.key;
  // After all the refused writes the file must still equal the sample byte for byte.
  EXPECT_EQ(test::TestFolder::Read(File()), kSample);
}

TEST_F(ProfileFileTest, RewriteKeepsTheFilePermissions) {
  // The mode is narrowed first so that the rewrite must keep a mode that is not the default.
  ASSERT_EQ(::chmod(File().c_str(), 0600), 0);
  ASSERT_TRUE(WriteProfileValue(File(), "Main", "Port", "1"));
  struct stat st;
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // Only the permission bits are compared, because st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace nxr::platform
