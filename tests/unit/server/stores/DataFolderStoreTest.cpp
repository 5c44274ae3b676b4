/*
 * Tests the data folder store through its registered command handlers. Command 129 lists names,
 * 130 fetches one file as a 32-bit size plus bytes, and 146 stores a whole file. Each fixture gets
 * a fresh temporary tree, and the store's handlers are registered into `table_`. The helpers build
 * a request payload, run it through `Answer` as the dispatcher would, and parse the reply head and
 * payload. Failing requests are checked by comparing tree snapshots taken before and after, which
 * proves nothing was written, including temporary files.
 */
#include "server/stores/DataFolderStore.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

#include "StoresTestSupport.h"
#include "common/Cp1251.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"

namespace nxr::server {
namespace {

using testing::Answer;
using testing::Reply;

class DataFolderTest : public ::testing::Test {
 protected:
  // `tree_` is declared before `folder_`, and `folder_` before `store_`. So the data folder is
  // created and its path is set before the store is built from it. Reordering these fields would
  // hand the store an empty path.
  DataFolderTest() : folder_(tree_.Folder("data")), store_(folder_) { store_.RegisterCommands(table_); }

  void Put(const std::string& nativeName, const std::string& bytes) {
    // Writes straight to disk under the host's native name, without going through the store. This
    // lets tests set up files the store has never seen.
    ASSERT_TRUE(platform::WriteFileAtomic(folder_ + nativeName, bytes));
  }
  std::vector<std::string> List() {
    // A list request has an empty payload. The reply echoes 129 as its status and carries the
    // session, then an `i32` count and that many strings.
    Reply r(Answer(table_, 129, ByteStream()));
    EXPECT_EQ(r.status, 129);
    EXPECT_EQ(r.session, testing::kSession);
    std::vector<std::string> names;
    const std::int32_t count = r.Payload().ReadI32();
    for (std::int32_t i = 0; i < count; ++i) names.push_back(ReadString(r.Payload()));
    // Zero bytes remaining proves the count matches the names actually sent.
    EXPECT_EQ(r.Payload().Remaining(), 0u);
    return names;
  }
  // A fetch payload is only the wire-encoded name, so the same bytes can also be sent to other
  // commands.
  ByteStream FetchRequest(const std::string& wireName) {
    ByteStream p;
    WriteString(p, wireName);
    return p;
  }
  std::string Fetch(const std::string& wireName) {
    Reply r(Answer(table_, 130, FetchRequest(wireName)));
    EXPECT_EQ(r.status, 130);
    // The size comes first and exactly that many bytes follow. A missing file comes back as size
    // 0, not as an error.
    const std::int32_t size = r.Payload().ReadI32();
    std::string bytes = r.Payload().ReadBytes(static_cast<std::size_t>(size));
    EXPECT_EQ(r.Payload().Remaining(), 0u);
    return bytes;
  }
  // The store payload is the name, a 32-bit length, then the bytes. It is static because it uses
  // no fixture state.
  static ByteStream StoreRequest(const std::string& wireName, const std::string& bytes) {
    ByteStream p;
    WriteString(p, wireName);
    p.WriteI32(static_cast<std::int32_t>(bytes.size()));
    p.Write(bytes);
    return p;
  }

  testing::TempTree tree_;
  std::string folder_;
  DataFolderStore store_;
  CommandTable table_;
};

// Only entries whose name ends in `.ini` in any letter case and that are files are listed. So
// `d.txt`, `e.ini.bak` and the folder `X.INI` are all left out.
TEST_F(DataFolderTest, ListsOnlyIniFilesInAnyCaseAndNoFolders) {
  Put("a.ini", "1");
  Put("B.INI", "2");
  Put("c.Ini", "3");
  Put("d.txt", "4");
  Put("e.ini.bak", "5");
  Put(platform::NativeFromUtf8("Отчёт.ini"), "6");
  ASSERT_TRUE(platform::CreateDirectories(folder_ + "X.INI"));
  // Names come back in Windows-1251, and the expected order is by byte value. `B` (0x42) comes
  // before `a` (0x61), and the Cyrillic name, whose bytes are above 0x7F, comes last.
  const std::vector<std::string> expected = {"B.INI", "a.ini", "c.Ini", Utf8ToCp1251("Отчёт.ini")};
  EXPECT_EQ(List(), expected);
}

TEST_F(DataFolderTest, NamesWindows1251CannotHoldAreLeftOutOfTheList) {
  Put("a.ini", "a");
  // Created by its true name, whatever the code page of the system.
  std::ofstream(std::filesystem::path(folder_) / std::filesystem::path(u8"日本.ini")) << "x";
  // A name with no Windows-1251 form is dropped on its own rather than failing the whole list.
  EXPECT_EQ(List(), std::vector<std::string>{"a.ini"});
}

#ifndef _WIN32
// Entries that a server following links or waiting on files would serve or
// hang on: the test ends only because none of them is followed or waited for.
TEST_F(DataFolderTest, OnlyRegularFilesAreListedAndServed) {
  // A file beside the data folder, which a link inside the folder points to.
  const std::string outside = tree_.Root() + "/host";
  ASSERT_TRUE(platform::WriteFileAtomic(outside, "secret"));
  Put("a.ini", "a");
  ASSERT_EQ(::symlink(outside.c_str(), (folder_ + "host.ini").c_str()), 0);
  // A link to an endless device and a FIFO, whose open would block with no writer, are both placed
  // in the folder.
  ASSERT_EQ(::symlink("/dev/zero", (folder_ + "zero.ini").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder_ + "fifo.ini").c_str(), 0666), 0);
  EXPECT_EQ(List(), std::vector<std::string>{"a.ini"});
  for (const char* name : {"host.ini", "zero.ini", "fifo.ini"}) {
    EXPECT_THROW(Answer(table_, 130, FetchRequest(name)), std::exception) << name;
    // Both the command and the direct `FetchDataFile` call must throw for each of these entries.
    EXPECT_THROW(store_.FetchDataFile(name), std::exception) << name;
  }
  // A store replaces the link by a file of its own, never writes through it.
  Answer(table_, 146, StoreRequest("host.ini", "stored"));
  // The outside file keeps its bytes while the fetch returns the new ones. This shows the link
  // entry itself was replaced.
  EXPECT_EQ(platform::ReadWholeFile(outside), "secret");
  EXPECT_EQ(Fetch("host.ini"), "stored");
}
#endif

// Two cases are covered: an empty folder string and a folder that does not exist. Listing gives 0
// and fetching gives status 130 with size 0, but storing throws. The final empty snapshot proves
// the missing folder was not created.
TEST(DataFolderNoFolder, EmptyOrMissingFolderListsNothingFetchesNothingStoresNothing) {
  testing::TempTree tree;
  for (const std::string& folder : {std::string(), tree.Root() + "/missing/"}) {
    DataFolderStore store(folder);
    CommandTable table;
    store.RegisterCommands(table);
    Reply list(Answer(table, 129, ByteStream()));
    EXPECT_EQ(list.Payload().ReadI32(), 0);
    ByteStream fetch;
    WriteString(fetch, "a.ini");
    Reply got(Answer(table, 130, fetch));
    EXPECT_EQ(got.status, 130);
    EXPECT_EQ(got.Payload().ReadI32(), 0);
    ByteStream put;
    WriteString(put, "a.ini");
    put.WriteI32(1);
    put.Write("x");
    EXPECT_THROW(Answer(table, 146, put), std::exception) << folder;
  }
  EXPECT_TRUE(tree.Snapshot().empty());
}

TEST_F(DataFolderTest, FetchGivesWholeContentAndSizeZeroForMissingOrEmpty) {
  // Built with an explicit length so the embedded zero byte is kept. This checks that content is
  // passed as raw bytes.
  std::string binary("\0\x01\xFFz", 4);
  Put("bin.dat", binary);
  Put("empty.ini", "");
  EXPECT_EQ(Fetch("bin.dat"), binary);  // any name may be fetched, not only listed ones
  EXPECT_EQ(Fetch("empty.ini"), "");
  EXPECT_EQ(Fetch("missing.ini"), "");
}

// The name on the wire is Windows-1251, but the file on disk is found under its UTF-8 native name.
// Listing gives back the wire form, and fetching by that form returns the content.
TEST_F(DataFolderTest, ListedCyrillicNameFetchesAndIsUtf8OnDisk) {
  const std::string wire = Utf8ToCp1251("Сводка.INI");
  Answer(table_, 146, StoreRequest(wire, "content"));
  EXPECT_TRUE(platform::FileExists(folder_ + platform::NativeFromUtf8("Сводка.INI")));
  const auto names = List();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], wire);
  EXPECT_EQ(Fetch(names[0]), "content");
}

TEST_F(DataFolderTest, StoreReplacesWholeFileAndRepliesWithMagicAndStatusOnly) {
  // The old content is longer than the new, so the check also shows the file is truncated, not
  // partly overwritten.
  Put("s.ini", "a much longer old content");
  ByteStream req = StoreRequest("s.ini", "new");
  req.Write("ignored tail");  // bytes after the declared size are ignored
  const std::string reply = Answer(table_, 146, req);
  // Only three bytes come back: the two-byte magic and status 0x92, which is 146. There is no
  // session string and no payload.
  EXPECT_EQ(reply, std::string("\xAA\x55\x92", 3));
  EXPECT_EQ(platform::ReadWholeFile(folder_ + "s.ini"), "new");

  Answer(table_, 146, StoreRequest("zero.ini", ""));
  EXPECT_EQ(platform::ReadWholeFile(folder_ + "zero.ini"), "");
  // No temporary file is left beside the stored ones.
  EXPECT_EQ(tree_.Snapshot().size(), 3u);
}

TEST_F(DataFolderTest, ShortOrNegativeRequestsFailAndWriteNothing) {
  struct Case {
    const char* what;
    ByteStream payload;
    bool nameIncomplete = false;  // then a fetch of it fails too
  };
  std::vector<Case> cases;
  cases.push_back({"no name", ByteStream(), true});
  {
    ByteStream p;
    // A 16-bit name length of 10 with only 3 bytes after it.
    p.WriteI16(10);
    p.Write("abc");
    cases.push_back({"name cut short", std::move(p), true});
  }
  {
    ByteStream p;
    WriteString(p, "n.ini");
    // Only 2 of the 4 bytes of the 32-bit size are present.
    p.WriteU16(1);
    cases.push_back({"size cut short", std::move(p)});
  }
  {
    ByteStream p;
    WriteString(p, "n.ini");
    // The size promises 5 bytes, but only 3 follow.
    p.WriteI32(5);
    p.Write("abc");
    cases.push_back({"bytes cut short", std::move(p)});
  }
  {
    ByteStream p;
    WriteString(p, "n.ini");
    p.WriteI32(-1);
    p.Write("abc");
    cases.push_back({"negative size", std::move(p)});
  }
  {
    ByteStream p;
    p.WriteI16(-3);
    cases.push_back({"negative name length", std::move(p), true});
  }
  const auto before = tree_.Snapshot();
  // Cases with a complete name are not sent as fetches, because a fetch reads nothing after the
  // name and would succeed.
  for (const auto& c : cases) {
    EXPECT_THROW(Answer(table_, 146, c.payload), std::exception) << c.what;
    if (c.nameIncomplete) {
      EXPECT_THROW(Answer(table_, 130, c.payload), std::exception) << c.what;
    }
  }
  // An unchanged snapshot means no file and no temporary was left by any case.
  EXPECT_EQ(tree_.Snapshot(), before);
}

TEST_F(DataFolderTest, TraversalNamesAreRefusedAndTouchNothingOutside) {
  // A file beside the data folder that a traversal would reach.
  ASSERT_TRUE(platform::WriteFileAtomic(tree_.Root() + "/x", "outside"));
  const auto before = tree_.Snapshot();
  // The list covers parent steps, both separators, a drive prefix, the dot names, the empty name
  // and an embedded zero byte. Unlike a merely missing file, each of these makes fetch throw as
  // well as store.
  const std::string names[] = {"../x", "a/b", "a\\b", "C:x", "..", ".", "", std::string("x\0y", 3)};
  for (const auto& name : names) {
    EXPECT_THROW(Answer(table_, 146, StoreRequest(name, "evil")), std::exception) << name;
    EXPECT_THROW(Answer(table_, 130, FetchRequest(name)), std::exception) << name;
  }
  EXPECT_EQ(tree_.Snapshot(), before);
}

// A folder where the file should go makes the final replace fail. The snapshot shows the temporary
// written before it was removed.
TEST_F(DataFolderTest, StoreOntoAFolderFailsAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(platform::CreateDirectories(folder_ + "dir.ini"));
  const auto before = tree_.Snapshot();
  EXPECT_THROW(Answer(table_, 146, StoreRequest("dir.ini", "x")), std::exception);
  EXPECT_EQ(tree_.Snapshot(), before);
}

}  // namespace
}  // namespace nxr::server
