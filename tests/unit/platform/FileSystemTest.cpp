// The file seams as the stores and the settings use them: regular files only,
// never a link, FIFO or device at the path, in-place writes that keep the
// file's identity, and the read-only probe of the settings file.
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>
#include <string>

#include "TestFolder.h"
#include "common/Cp1251.h"
#include "platform/Folders.h"
#include "platform/ProfileFile.h"
#include "platform/Text.h"

using namespace nxr::platform;
using nxr::test::TestFolder;

namespace {

// A folder holding one entry of every kind the stores may meet. Every special
// entry is one a careless open would follow or block on: the tests finish
// only because none of them is followed or waited for.
class SpecialEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    TestFolder::Write(dir / "plain", "plain bytes");
    TestFolder::Write(dir / "outside", "secret");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0777), 0);
    ASSERT_EQ(::symlink((dir / "folder").c_str(), (dir / "folderlink").c_str()), 0);
  }
  TestFolder dir;
};

TEST_F(SpecialEntries, ListingTellsRegularFilesFromTheRest) {
  struct Kind {
    bool regular, directory;
  };
  const std::map<std::string, Kind> expected = {
      {"plain", {true, false}},  {"outside", {true, false}}, {"link", {false, false}},
      {"zero", {false, false}},  {"fifo", {false, false}},   {"folder", {false, true}},
      {"folderlink", {false, true}},
  };
  std::map<std::string, Kind> seen;
  for (const DirEntry& e : ListDirectory(dir.Path())) {
    EXPECT_TRUE(e.nameExact) << e.name;
    seen[e.name] = {e.isRegular, e.isDirectory};
  }
  ASSERT_EQ(seen.size(), expected.size());
  for (const auto& [name, kind] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(seen[name].regular, kind.regular);
    EXPECT_EQ(seen[name].directory, kind.directory);
  }
}

TEST_F(SpecialEntries, RegularReadsAndInPlaceWritesRefuseAllButRegularFiles) {
  EXPECT_EQ(ReadRegularFile(dir / "plain"), "plain bytes");
  for (const char* name : {"link", "zero", "fifo", "folder", "folderlink", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadRegularFile(dir / name), std::nullopt);
    EXPECT_THROW(File(dir / name, File::Mode::ReadSharedRegular), FileError);
    EXPECT_FALSE(WriteFileAt(dir / name, 0, "x"));
  }
  // Neither the link's target nor anything else was written through a link.
  EXPECT_EQ(TestFolder::Read(dir / "outside"), "secret");
  EXPECT_FALSE(FileExists(dir / "missing"));  // an in-place write creates nothing
}

TEST_F(SpecialEntries, ReadRegularAndExclusiveCreationNeverGoThroughWhatIsThere) {
  EXPECT_NO_THROW(File(dir / "plain", File::Mode::ReadRegular));
  EXPECT_EQ(ReadRegularFile(dir / "plain", 11), "plain bytes");
  EXPECT_EQ(ReadRegularFile(dir / "plain", 10), std::nullopt);  // over the bound
  for (const char* name : {"plain", "link", "zero", "fifo", "folder", "folderlink"}) {
    SCOPED_TRACE(name);
    if (std::string(name) != "plain") {
      EXPECT_THROW(File(dir / name, File::Mode::ReadRegular), FileError);
    }
    EXPECT_THROW(File(dir / name, File::Mode::CreateExclusive), FileError);
    EXPECT_THROW(File(dir / name, File::Mode::CreateNew), FileError);
  }
  // A dangling link is something at the name too: nothing is created at its target.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_THROW(File(dir / "dangling", File::Mode::CreateExclusive), FileError);
  EXPECT_FALSE(FileExists(dir / "target"));
  EXPECT_EQ(TestFolder::Read(dir / "outside"), "secret");
}

TEST(FileSystem, ExclusiveFilesAreTheCreatorsOwnWhateverTheUmask) {
  TestFolder dir;
  const mode_t old = ::umask(0);
  File f(dir / "own", File::Mode::CreateExclusive);
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((dir / "own").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(f.OwnedPrivately());
  f.Write("abcdef", 6);
  f.Truncate(2);
  EXPECT_EQ(f.Size(), 2u);
  const File::Identity id = f.Id();
  f.Close();
  EXPECT_EQ(File(dir / "own", File::Mode::ReadRegular).Id(), id);
  // Writable by the group or by others: not private any more.
  for (mode_t mode : {0664, 0646, 0600}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod((dir / "own").c_str(), mode), 0);
    EXPECT_EQ(File(dir / "own", File::Mode::ReadRegular).OwnedPrivately(), mode == 0600);
  }
  TestFolder::Write(dir / "other", "x");
  EXPECT_NE(File(dir / "other", File::Mode::ReadRegular).Id(), id);
  // A file of another account (only root can make one here).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod((dir / "other").c_str(), 0644), 0);
    ASSERT_EQ(::chown((dir / "other").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(File(dir / "other", File::Mode::ReadRegular).OwnedPrivately());
  }
}

TEST(FileSystem, AtomicRewriteTakesNoPermissionsFromAFileOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another account";
  TestFolder dir;
  const std::string f = dir / "state.log";
  TestFolder::Write(f, "old");
  ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
  ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
  const mode_t old = ::umask(022);
  ASSERT_TRUE(WriteFileAtomic(f, "new"));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 022, 0u);
  EXPECT_EQ(TestFolder::Read(f), "new");
}

// A settings file that root owns and a service's group reads (0640): its
// rewrite must leave the group and mode as they were, or the service loses
// its settings. A caller that may not give the group to a new file (not a
// member) writes the file itself instead.
TEST(FileSystem, AtomicRewriteOfItsOwnFileKeepsGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other groups and to act as another account";
  TestFolder dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  struct Case {
    const char* name;
    uid_t owner;     // also the writer: root, or nobody with supplementary group 4242
    gid_t group;
    mode_t mode;
    bool sameFile;   // rewritten in place rather than replaced
  } cases[] = {
      {"root-settings", 0, 65534, 0640, false},
      {"root-private", 0, 0, 0600, false},
      {"root-group-writable", 0, 4243, 0664, false},
      {"nobody-member", 65534, 4242, 0640, false},
      {"nobody-not-member", 65534, 4243, 0660, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = shared + "/" + c.name + ".ini";
    TestFolder::Write(f, "[ProxyParams]\nuseproxy=1\n");
    ASSERT_EQ(::chown(f.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    struct stat before;
    ASSERT_EQ(::stat(f.c_str(), &before), 0);
    const std::string bytes = std::string("[ProxyParams]\npassword=") + c.name + "\n";
    if (c.owner == 0) {
      ASSERT_TRUE(WriteFileAtomic(f, bytes));
    } else {
      const pid_t child = ::fork();
      if (child == 0) {
        const gid_t member = 4242;
        const bool ok = ::setgroups(1, &member) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                        WriteFileAtomic(f, bytes);
        ::_exit(ok ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    struct stat after;
    ASSERT_EQ(::stat(f.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, c.owner);
    EXPECT_EQ(after.st_gid, c.group);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_ino == before.st_ino, c.sameFile);
    EXPECT_EQ(TestFolder::Read(f), bytes);
  }
  // Nothing left behind by either way.
  for (const DirEntry& e : ListDirectory(shared)) EXPECT_EQ(e.name.find(".part"), std::string::npos) << e.name;
}

TEST_F(SpecialEntries, SettingsProbeAndProfileReadsRefuseFifosWithoutBlocking) {
  EXPECT_TRUE(CanOpenExistingForWriting(dir / "plain"));
  EXPECT_FALSE(CanOpenExistingForWriting(dir / "fifo"));
  EXPECT_FALSE(CanOpenExistingForWriting(dir / "folder"));
  // The profile functions read settings files: a FIFO reads as no file at all
  // and cannot be written as one.
  EXPECT_EQ(ReadProfileString(dir / "fifo", "DB", "DBFILE"), std::nullopt);
  EXPECT_FALSE(WriteProfileValue(dir / "fifo", "DB", "DBFILE", "x"));
  EXPECT_TRUE(ReadProfileSections(dir / "zero").empty());
}

TEST(FileSystem, ReadOnlySettingsFileIsNoWritableFileEvenForRoot) {
  TestFolder dir;
  const std::string f = dir / "L.ini";
  TestFolder::Write(f, "[TCP]\r\n");
  const std::pair<mode_t, bool> cases[] = {{0644, true}, {0200, true}, {0444, false}, {0400, false}, {0, false}};
  for (auto [mode, writable] : cases) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(f.c_str(), mode), 0);
    EXPECT_EQ(CanOpenExistingForWriting(f), writable);
  }
}

TEST(FileSystem, ReadRegularFileReadsNoMoreThanTheSizeAtOpening) {
  // A file of the proc file system is regular but reports size 0 however much
  // it yields: the read takes the size, not whatever the file keeps giving.
  EXPECT_EQ(ReadRegularFile("/proc/self/status"), "");
  TestFolder dir;
  TestFolder::Write(dir / "f", std::string("ab\0cd", 5));
  EXPECT_EQ(ReadRegularFile(dir / "f"), std::string("ab\0cd", 5));
}

TEST(FileSystem, InPlaceWriteKeepsTheFileItsLinksOwnerAndOpenReaders) {
  TestFolder dir;
  const std::string f = dir / "Bob.str";
  TestFolder::Write(f, "0123456789");
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  ASSERT_EQ(::chown(f.c_str(), 1234, 1234), 0);
  ASSERT_EQ(::link(f.c_str(), (dir / "hard").c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat(f.c_str(), &before), 0);
  // Another program holds the file open for reading and writing meanwhile.
  int other = ::open(f.c_str(), O_RDWR);
  ASSERT_GE(other, 0);

  ASSERT_TRUE(WriteFileAt(f, 2, "ab"));
  ASSERT_TRUE(WriteFileAt(f, 8, "XYZW"));  // past the end: the file grows

  struct stat after;
  ASSERT_EQ(::stat(f.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(TestFolder::Read(f), "01ab4567XYZW");
  EXPECT_EQ(TestFolder::Read(dir / "hard"), "01ab4567XYZW");
  char seen[12] = {};
  EXPECT_EQ(::pread(other, seen, sizeof seen, 0), 12);
  EXPECT_EQ(std::string(seen, 12), "01ab4567XYZW");
  ::close(other);
}

TEST(FileSystem, WireNamesOnlyForNamesWindows1251Holds) {
  const std::string cyrillic = NativeFromUtf8("Отчёт.ini");
  EXPECT_EQ(WireFromNativeExact(cyrillic), nxr::Utf8ToCp1251("Отчёт.ini"));
  EXPECT_EQ(WireFromNativeExact("a?b.ini"), "a?b.ini");  // a real '?' is no stand-in
  EXPECT_EQ(WireFromNativeExact(NativeFromUtf8("日本.ini")), std::nullopt);
  EXPECT_EQ(WireFromNativeExact(std::string("bad\xff.ini")), std::nullopt);  // not UTF-8 at all
}

}  // namespace

TEST(FileSystem, LeftoversOfAtomicWritesAreRemovedAndNothingElse) {
  TestFolder dir;
  const std::string folder = dir.Path() + "/";
  for (const char* name : {"a.ini", "a.ini.~123.part", "b.str.~77-3-9.part", "c.~x.part", "d.part", ".~1.part"})
    TestFolder::Write(dir / name, "x");
  EXPECT_EQ(nxr::platform::RemoveAtomicWriteLeftovers(folder), 2);
  std::vector<std::string> left;
  for (const auto& e : nxr::platform::ListDirectory(folder)) left.push_back(e.name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".~1.part", "a.ini", "c.~x.part", "d.part"}));
}

namespace {

// The names in a folder with their content ("/" for a folder).
std::map<std::string, std::string> Content(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    out[e.path().filename().string()] = e.is_directory() ? "/" : TestFolder::Read(e.path().string());
  return out;
}

}  // namespace

// Two held folders (as the upgrades and the parts folder are) renamed away
// while they are held, and something else put at their paths: what the file
// functions make, rename, remove or read there still happens in the held
// folders, and what was put at the paths is never touched. Once the holds
// end, the paths count again.
TEST(FileSystem, WorkInHeldFoldersStaysThereWhenTheirPathsAreTurnedElsewhere) {
  const struct {
    const char* what;
    bool link;  // a link to a folder elsewhere; else another folder at the path
  } swaps[] = {{"a link to another folder", true}, {"another folder", false}};
  for (const auto& swap : swaps) {
    SCOPED_TRACE(swap.what);
    TestFolder dir;
    const std::string up = dir / "upgrades", parts = dir / "parts";
    std::map<std::string, std::string> swappedIn;  // folder the path leads to after the swap
    std::vector<FolderHold> holds;
    for (const std::string& folder : {up, parts}) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      TestFolder::Write(folder + "/old.log", "held");
      TestFolder::Write(folder + "/gone.log", "held");
      holds.emplace_back(folder + "/");
      ASSERT_TRUE(holds.back().Held());
      ASSERT_EQ(::rename(folder.c_str(), (folder + ".held").c_str()), 0);
      const std::string other = swap.link ? folder + ".elsewhere" : folder;
      ASSERT_EQ(::mkdir(other.c_str(), 0777), 0);
      if (swap.link) {
        ASSERT_EQ(::symlink(other.c_str(), folder.c_str()), 0);
      }
      TestFolder::Write(other + "/old.log", "planted");
      TestFolder::Write(other + "/gone.log", "planted");
      swappedIn[folder] = other;
    }
    const struct {
      const char* what;
      std::function<bool()> call;
    } calls[] = {
        {"atomic write", [&] { return WriteFileAtomic(up + "/state.log", "new"); }},
        {"own atomic write", [&] { return WriteOwnFileAtomic(up + "/updtrust.dat", "trust"); }},
        {"exclusive creation",
         [&] {
           File f(parts + "/part.1", File::Mode::CreateExclusive);
           f.Write("p", 1);
           return true;
         }},
        {"in-place write", [&] { return WriteFileAt(up + "/old.log", 0, "HELD"); }},
        {"read", [&] { return ReadRegularFile(up + "/old.log") == "HELD"; }},
        {"presence", [&] { return PathPresent(parts + "/part.1") && FileExists(up + "/state.log"); }},
        {"rename within", [&] { return RenameNoReplace(parts + "/part.1", parts + "/part.2"); }},
        {"rename across", [&] { return RenameReplace(parts + "/part.2", up + "/update.bin"); }},
        {"removal", [&] { return RemoveFile(up + "/gone.log") && RemoveFile(parts + "/gone.log"); }},
        {"folder", [&] { return CreateDirectories(parts + "/sub") && DirectoryExists(parts + "/sub"); }},
        {"listing", [&] { return ListDirectory(parts + "/").size() == 2; }},  // old.log, sub
    };
    for (const auto& c : calls) EXPECT_TRUE(c.call()) << c.what;
    EXPECT_EQ(Content(up + ".held"), (std::map<std::string, std::string>{{"old.log", "HELD"},
                                                                         {"state.log", "new"},
                                                                         {"update.bin", "p"},
                                                                         {"updtrust.dat", "trust"}}));
    EXPECT_EQ(Content(parts + ".held"), (std::map<std::string, std::string>{{"old.log", "held"}, {"sub", "/"}}));
    for (const auto& [folder, other] : swappedIn) {
      EXPECT_EQ(Content(other), (std::map<std::string, std::string>{{"old.log", "planted"}, {"gone.log", "planted"}}))
          << other << ": never touched";
    }
    holds.clear();
    EXPECT_TRUE(WriteFileAtomic(up + "/after.log", "x"));
    EXPECT_EQ(TestFolder::Read(swappedIn[up] + "/after.log"), "x") << "without a hold the path counts";
  }

  // A held folder that is gone (removed, another made at its path): nothing
  // is made there any more, and nothing in the new folder.
  TestFolder dir;
  const std::string gone = dir / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  FolderHold hold(gone);
  ASSERT_TRUE(hold.Held());
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  ASSERT_EQ(::mkdir(gone.c_str(), 0777), 0);
  EXPECT_FALSE(WriteFileAtomic(gone + "/state.log", "new"));
  EXPECT_THROW(File(gone + "/part", File::Mode::CreateExclusive), FileError);
  EXPECT_FALSE(CreateDirectories(gone + "/sub"));
  EXPECT_TRUE(Content(gone).empty());
}

// The folders above a service's own that it makes (a custom upgrades path)
// are open to read, never to write, whatever the umask; those that are there
// already keep their mode.
TEST(FileSystem, ProtectedFoldersAreMade0755WhateverTheUmask) {
  TestFolder dir;
  const std::string kept = dir / "kept";
  ASSERT_EQ(::mkdir(kept.c_str(), 0700), 0);
  auto mode = [](const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  for (mode_t mask : {0002, 0077, 0}) {
    SCOPED_TRACE(mask);
    const std::string top = dir / ("made-" + std::to_string(mask));
    const mode_t old = ::umask(mask);
    const bool made = CreateProtectedDirectories(top + "/a/b/") && CreateProtectedDirectories(kept + "/c");
    ::umask(old);
    ASSERT_TRUE(made);
    for (const std::string& p : {top, top + "/a", top + "/a/b", kept + "/c"}) EXPECT_EQ(mode(p), 0755) << p;
    EXPECT_EQ(mode(kept), 0700);
    ASSERT_EQ(::rmdir((kept + "/c").c_str()), 0);
  }
}
