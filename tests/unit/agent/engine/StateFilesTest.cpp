// The small files a pass keeps: created, rewritten under readers, left over,
// and their record layouts.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine/WindowMessages.h"
#include "agent/engine/base/DateTime.h"
#include "agent/engine/pass/TDownloader.h"
#include "agent/engine/pass/TPassRecord.h"
#include "agent/engine/store/SaveStream.h"
#include "agent/engine/store/StateFiles.h"
#include "tests/support/Env.h"
#include "tests/unit/agent/engine/EngineTestUtil.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace nxr::engine {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;


TEST(Files, EnsureFileExistsCreatesTenZerosAndKeepsExisting) {
  TempDir dir;
  const std::string path = dir.Folder() + "downloadcomm.log";
  EXPECT_FALSE(EnsureFileExists("  "));
  ASSERT_TRUE(EnsureFileExists(path));
  EXPECT_EQ(ReadAll(path), std::string(10, '\0'));
  test::WriteAll(path, "abc");
  EXPECT_TRUE(EnsureFileExists(path));
  EXPECT_EQ(ReadAll(path), "abc");
  EXPECT_FALSE(EnsureFileExists(dir.Folder() + "missing/sub/x.log"));
}

#ifndef _WIN32
// A file that was created but could not take its 10 bytes is not left behind.
TEST(Files, EnsureFileExistsRemovesAShortFile) {
  TempDir dir;
  const std::string path = dir.Folder() + "downloadcomm.log";
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG rather than a signal
  rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool made = EnsureFileExists(path);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(made);
  EXPECT_FALSE(test::Exists(path));
}
#endif

// Progress records and checksum files are rewritten while the tray or
// another program may hold them open for reading.
TEST(Files, RewriteWhileAReaderHoldsTheFile) {
  TempDir dir;
  const std::string path = dir.Folder() + "downloadstate.log";
  ASSERT_TRUE(WriteDownloadState(path, kStateProgress, 1, 0, 0));
  {
    std::ifstream reader(path, std::ios::binary);  // shares reading and writing, not deletion
    ASSERT_TRUE(reader.is_open());
    EXPECT_TRUE(WriteDownloadState(path, kStateProgress, 2, 0, 0));
    EXPECT_TRUE(RewriteSmallFile(dir.Folder() + "p_1.md5", "abc"));
    EXPECT_TRUE(RewriteSmallFile(dir.Folder() + "p_1.md5", "de"));
  }
  const std::string b = ReadAll(path);
  ASSERT_EQ(b.size(), 32u);
  EXPECT_EQ(b[4], 2);
  EXPECT_EQ(ReadAll(dir.Folder() + "p_1.md5"), "de");
  // Nothing is left beside them.
  EXPECT_EQ(RemoveLeftoverTempFiles(dir.Folder()), 0);
}

TEST(Files, LeftoverTempFilesRemovedAtTheNextPass) {
  TempDir dir;
  TDownloader d(0);
  d.Locations.UpgradesFolder = dir.Folder("upg");
  d.Locations.PartsFolder = dir.Folder("upg/InParts");
  const struct {
    const char* name;
    bool removed;
  } cases[] = {
      {"downloadstate.log.~123456789.part", true},
      {"InParts/p_1.md5.~42.part", true},
      {"base_17.dat.md5.~1234-7-99887766.part", true},
      {"base_17.dat", false},
      {"base_17.dat.tmp", false},  // an assembly file waits for the next attempt
      {"notes.part", false},
      {"a.~b.part", false},
      {".~12.part", false},
      {"InParts/p_2.xml", false},
  };
  for (const auto& c : cases) WriteAll(d.Locations.UpgradesFolder + c.name, "x");
  d.RemoveLeftoverTempFiles();
  for (const auto& c : cases) EXPECT_NE(test::Exists(d.Locations.UpgradesFolder + c.name), c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(d.Locations.PartsFolder));
}

TEST(Files, DownloadStateRecordLayout) {
  TempDir dir;
  const std::string path = dir.Folder() + "downloadstate.log";
  const double before = NowAsDateTime();
  ASSERT_TRUE(WriteDownloadState(path, kStateProgress, 17, /*done*/ 0x0102030405LL, /*total*/ 0x0A0B0C0D0ELL));
  const std::string b = ReadAll(path);
  ASSERT_EQ(b.size(), 32u);
  const unsigned char expect[24] = {1, 0, 0, 0, 17, 0, 0, 0, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0,
                                    0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b.data(), expect, 24), 0);
  double when;
  std::memcpy(&when, b.data() + 24, 8);
  EXPECT_GE(when, before - 1.0 / 86400);
  EXPECT_LE(when, NowAsDateTime() + 1.0 / 86400);
  // Read back as its readers read it, the time as seconds since 1970.
  const auto back = ParseDownloadState(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->State, kStateProgress);
  EXPECT_EQ(back->UpdateId, 17);
  EXPECT_EQ(back->TotalBytes, 0x0A0B0C0D0ELL);
  EXPECT_EQ(back->DoneBytes, 0x0102030405LL);
  const auto unix = UnixFromLocalDateTime(back->Time);
  ASSERT_TRUE(unix);
  EXPECT_LE(std::llabs(*unix - static_cast<std::int64_t>(std::time(nullptr))), 2);
  EXPECT_FALSE(ParseDownloadState(std::string(10, '\0')));  // a fresh installation's record
  EXPECT_FALSE(UnixFromLocalDateTime(0));                    // 1899: no time of a pass
  // -1 as the id of "no update in hand".
  ASSERT_TRUE(WriteDownloadState(path, kStateNoServer, -1, 0, 0));
  EXPECT_EQ(ReadAll(path).substr(0, 8), std::string("\x05\0\0\0\xff\xff\xff\xff", 8));
  EXPECT_FALSE(WriteDownloadState(dir.Folder() + "no/such/dir/x", 0, 0, 0, 0));
}

// The outcome record beside the state record: every final state replaces
// it, a success sets the last success, any other outcome keeps it, and what
// a reader cannot trust is refused rather than half read.
TEST(Files, PassRecordKeepsTheLastSuccessAcrossFailures) {
  TempDir dir;
  const std::string state = dir.Folder() + "downloadstate.log";
  const std::string path = PassRecordPathFor(state);
  EXPECT_EQ(path, dir.Folder() + "passoutcome.log");
  std::string why;
  EXPECT_FALSE(ReadPassRecord(path, why));
  EXPECT_NE(why.find("no pass"), std::string::npos) << why;

  ASSERT_TRUE(RecordPassOutcome(state, kStateAllInPlace, "ignored on success", {17, 18}, {}));
  auto first = ReadPassRecord(path, why);
  ASSERT_TRUE(first) << why;
  EXPECT_EQ(first->State, kStateAllInPlace);
  EXPECT_EQ(first->Outcome, "all updates in place");
  EXPECT_EQ(first->Cause, "");
  EXPECT_EQ(first->InPlace, (std::vector<std::int32_t>{17, 18}));
  EXPECT_EQ(first->LastSuccess, first->Ended);
  EXPECT_EQ(first->LastSuccessState, kStateAllInPlace);

  ASSERT_TRUE(RecordPassOutcome(state, kStateNoServer, "http://h/m.xml: connection refused\n(direct)", {}, {19}));
  auto second = ReadPassRecord(path, why);
  ASSERT_TRUE(second) << why;
  EXPECT_EQ(second->State, kStateNoServer);
  EXPECT_EQ(second->Outcome, "no server reachable");
  EXPECT_EQ(second->Cause, "http://h/m.xml: connection refused (direct)");  // one line
  EXPECT_EQ(second->Missing, (std::vector<std::int32_t>{19}));
  EXPECT_EQ(second->LastSuccess, first->Ended);
  EXPECT_EQ(second->LastSuccessState, kStateAllInPlace);
  EXPECT_FALSE(RecordPassOutcome(state, kStateProgress, ""));  // not an outcome

  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"no header", "state=2\n"},
      {"another format", "# something else\nstate=2\n"},
      {"no state", std::string(kPassRecordHeader) + "\nended=5\n"},
      {"a number that is none", std::string(kPassRecordHeader) + "\nstate=2x\n"},
      {"an id that is none", std::string(kPassRecordHeader) + "\nstate=2\nupdates_missing=1 b\n"},
      {"a line without a value", std::string(kPassRecordHeader) + "\nstate=2\ngarbage\n"},
  };
  for (const auto& c : refused) EXPECT_FALSE(ParsePassRecord(c.text)) << c.what;
  // Unknown names are skipped, so later versions can add lines.
  const auto later = ParsePassRecord(std::string(kPassRecordHeader) + "\r\nstate=6\r\nduration=12\r\n");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->State, kStatePartly);
  // What is too large or not a regular file is not read.
  WriteAll(path, std::string(kPassRecordHeader) + "\nstate=2\n" + std::string(kMaxPassRecordBytes, '#'));
  EXPECT_FALSE(ReadPassRecord(path, why));
}

TEST(Files, UpgradeCommandBytes) {
  TempDir dir;
  const std::string path = dir.Folder() + "upgradecomm.log";
  ASSERT_TRUE(WriteUpgradeCommand(path, kUpgradeCommandWord, kUpgradeCommandPassOver));
  EXPECT_EQ(ReadAll(path), std::string("\xAD\x55\xFB\x00\x00\x00", 6));
}


TEST(SaveStream, ReadsLengthPrefixedString) {
  ByteStream s(std::vector<std::uint8_t>{3, 0, 0, 0, 'a', 'b', 'c', 'x'});
  EXPECT_EQ(ReadStreamString(s), "abc");
  EXPECT_EQ(s.Position(), 7u);
  for (auto bytes : {std::vector<std::uint8_t>{5, 0, 0, 0, 'a'}, std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF},
                     std::vector<std::uint8_t>{1, 0}}) {
    ByteStream bad(bytes);
    EXPECT_THROW(ReadStreamString(bad), StreamError);
    EXPECT_EQ(bad.Position(), 0u);
  }
}

}  // namespace
}  // namespace nxr::engine
