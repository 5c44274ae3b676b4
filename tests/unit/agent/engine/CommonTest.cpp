#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/engine/Common.h"
#include "agent/engine/DateTime.h"
#include "agent/engine/SaveStream.h"
#include "agent/engine/TBase64Decoder.h"
#include "agent/engine/TDownloader.h"
#include "agent/engine/TPassRecord.h"
#include "agent/engine/TSpecObjectList.h"
#include "agent/engine/WindowMessages.h"
#include "platform/NotifyTarget.h"
#include "platform/OwnerLoop.h"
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

struct Base {
  virtual ~Base() = default;
  int v = 0;
};
struct Derived : Base {};
struct Unrelated {
  virtual ~Unrelated() = default;
};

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
  list.Sort([](const Base* a, const Base* b) { return a->v - b->v; });
  EXPECT_EQ(list[0]->v, 1);
  EXPECT_EQ(list[2]->v, 3);
  list.Delete(0);
  EXPECT_EQ(list.Count(), 2);
  Base kept;
  TSpecObjectList<Base> borrowed(false);
  borrowed.Add(&kept);
  borrowed.Clear();  // must not free what it does not own (ASan would tell)
}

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

TEST(ManifestUrl, HostFromSettingWithDefault) {
  EXPECT_EQ(ManifestUrlFor(std::nullopt), "http://update.nexarel.ru/upload/update/xml/cvupd_2025.xml");
  EXPECT_EQ(ManifestUrlFor(std::string("  ")), ManifestUrlFor(std::nullopt));
  EXPECT_EQ(ManifestUrlFor(std::string("127.0.0.1:8000")),
            "http://127.0.0.1:8000/upload/update/xml/cvupd_2025.xml");
  EXPECT_EQ(ManifestUrlFor(std::string("http://mirror.local/")),
            "http://mirror.local/upload/update/xml/cvupd_2025.xml");
}

#ifndef _WIN32  // the registry file of Linux; Windows reads the real registry
TEST(Registry, ControlFilePathAndManifestAddressReadAfresh) {
  TempDir dir;
  const std::string reg = dir.Folder() + "registry.ini";
  const char* old = std::getenv("NXR_REGISTRY_FILE");
  const std::string saved = old ? old : "";
  ::setenv("NXR_REGISTRY_FILE", reg.c_str(), 1);
  test::WriteAll(reg, "[SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client]\nUpgradesFolder=/srv/upg\nUpdateServer=127.0.0.1:8000\n");
  EXPECT_EQ(GetControlFilePath(), "/srv/upg/downloadcomm.log");
  EXPECT_EQ(UpdateManifestUrls(),
            std::vector<std::string>{"http://127.0.0.1:8000/upload/update/xml/cvupd_2025.xml"});
  test::WriteAll(reg, "[SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client]\nUpgradesFolder=\n");
  EXPECT_EQ(GetControlFilePath(), "");
  EXPECT_EQ(UpdateManifestUrls(), std::vector<std::string>{ManifestUrlFor(std::nullopt)});
  if (old) ::setenv("NXR_REGISTRY_FILE", saved.c_str(), 1); else ::unsetenv("NXR_REGISTRY_FILE");
}
#endif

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
  nxr::test::ScopedEnv all("LC_ALL", "C");
  const double march10 = *EncodeDateTime(2024, 3, 10, 13, 5, 0);
  EXPECT_EQ(ParseStateDate("03/10/24 13:05:00"), march10);
  EXPECT_EQ(ParseStateDate("03/10/24 01:05:00 PM"), march10);
  EXPECT_EQ(ParseStateDate("10.03.2024 13:05:00"), march10);  // fixed form
  EXPECT_EQ(ParseStateDate("2024-03-10 13:05:00"), march10);   // fixed form
  EXPECT_FALSE(ParseStateDate("02/30/24"));                    // no such day, in any form

  TempDir dir;
  TDownloader d(0);
  d.Locations.DbStateFile = dir.Folder() + "dbstate.xml";
  WriteAll(d.Locations.DbStateFile,
           "<root><updateInfo><u id='5' date='03/10/24 13:05:00'/></updateInfo></root>");
  ASSERT_TRUE(d.LoadDbState());
  EXPECT_EQ(d.DbState[0]->Date, march10);
}
#endif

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

TEST(Notify, ZeroTargetGetsNothingAndRegisteredTargetGetsAll) {
  PostToWindow(0, WM_UPD_STARTED);
  EXPECT_EQ(SendToWindow(0, WM_UPD_PROGRESS), 0);
  // The registering thread runs an owner loop, which on Windows is the loop
  // that takes the target window's messages.
  platform::OwnerLoop loop;
  std::mutex mutex;  // Linux runs a post's sink on the poster's thread
  std::vector<std::pair<std::uint32_t, bool>> seen;
  auto count = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  };
  const auto h = platform::RegisterNotifyTarget([&](const platform::NotifyMessage& m, bool sync) {
    std::lock_guard lock(mutex);
    seen.emplace_back(m.message, sync);
    return static_cast<std::intptr_t>(m.lParam + 1);
  });
  ASSERT_NE(h, 0u);
  auto taken = [&] {
    bool flushed = false;
    loop.Post([&] { flushed = true; });
    return loop.RunUntil([&] { return flushed; }, std::chrono::seconds(20));
  };
  PostToWindow(h, WM_UPD_STARTED);
  ASSERT_TRUE(taken());
  EXPECT_EQ(SendToWindow(h, WM_UPD_PROGRESS, 0, 41), 42);
  // From another thread: posts wait for the owner's loop, a send waits until
  // the loop takes it.
  std::intptr_t sent = 0;
  std::thread other([&] {
    PostToWindow(h, WM_UPD_IDLE, 0, 1);
    sent = SendToWindow(h, WM_UPD_READY, 0, 9);
    loop.Post([] {});
  });
  ASSERT_TRUE(loop.RunUntil([&] { return count() == 4; }, std::chrono::seconds(20)));
  other.join();
  EXPECT_EQ(sent, 10);
  platform::UnregisterNotifyTarget(h);
  PostToWindow(h, WM_UPD_FAILED);
  ASSERT_TRUE(taken());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(WM_UPD_STARTED, false));
  EXPECT_EQ(seen[1], std::make_pair(WM_UPD_PROGRESS, true));
  // A message sent from another thread may overtake one that thread posted
  // before it: a window's thread takes sent messages before posted ones.
  std::vector<std::pair<std::uint32_t, bool>> fromOther(seen.begin() + 2, seen.end());
  std::sort(fromOther.begin(), fromOther.end());
  EXPECT_EQ(fromOther[0], std::make_pair(WM_UPD_IDLE, false));
  EXPECT_EQ(fromOther[1], std::make_pair(WM_UPD_READY, true));
}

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
