/*
 * Tests the user profile store through commands 131 (list), 132 (fetch), 133 (batch) and 137
 * (store). A profile file starts with a head of 134 bytes. The head is a 16-bit kind, a 32-bit
 * length of 128, the scrambled record and its 32-bit CRC, and a body follows that the server only
 * carries along. The batch is read whole before any action runs, and its actions then run in order
 * until one fails. `MakeRecord` and `ProfileFile` build records and files the way a client would.
 */
#include "server/stores/UserProfileStore.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>

#include "StoresTestSupport.h"
#include "common/Cp1251.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "server/stores/ProfileRecord.h"

namespace nxr::server {
namespace {

using testing::Answer;
using testing::Reply;
using testing::Str;

// A scrambled record as a client sends it.
UserRecord MakeRecord(const std::string& wireName, std::int32_t action = 0) {
  UserRecord r{};
  // Names longer than the field are cut to `kNameFieldSize`.
  std::memcpy(r.data(), wireName.data(), std::min(wireName.size(), kNameFieldSize));
  std::memcpy(r.data() + kSecondFieldOffset, "second", 6);
  std::memcpy(r.data() + kThirdFieldOffset, "third", 5);
  // Bytes 108–119 get recognizable values, so any change to them shows up.
  for (std::size_t i = 108; i < 120; ++i) r[i] = static_cast<std::uint8_t>(i);
  SetBatchAction(r, action);
  // Scrambled last, as a client sends it, so the name is unreadable until a store unscrambles it.
  ScrambleNames(r);
  return r;
}

// A profile file: head with this record (as is) and its CRC, then the body.
std::string ProfileFile(const UserRecord& r, const std::string& body, std::uint16_t kind = 1) {
  ByteStream f;
  f.WriteU16(kind);
  f.WriteU32(128);
  f.Write(r.data(), r.size());
  // The CRC is taken over the record exactly as given, including any action. `BuildRecordBlock`
  // instead clears the action first.
  f.WriteU32(RecordCrc(r.data(), r.size()));
  f.Write(body);
  return Str(f);
}

class ProfileStoreTest : public ::testing::Test {
 protected:
  ProfileStoreTest() : folder_(tree_.Folder("users")), store_(folder_) { store_.RegisterCommands(table_); }

  void Put(const std::string& nativeName, const std::string& bytes) {
    ASSERT_TRUE(platform::WriteFileAtomic(folder_ + nativeName, bytes));
  }
  std::optional<std::string> Get(const std::string& nativeName) {
    return platform::ReadWholeFile(folder_ + nativeName);
  }
  // The batch payload is a 32-bit count followed by the raw records, with no per-record length.
  static ByteStream Batch(const std::vector<UserRecord>& records) {
    ByteStream p;
    p.WriteI32(static_cast<std::int32_t>(records.size()));
    for (const auto& r : records) p.Write(r.data(), r.size());
    return p;
  }
  void RunBatch(const std::vector<UserRecord>& records) {
    Reply r(Answer(table_, 133, Batch(records)));
    EXPECT_EQ(r.status, 133);
    EXPECT_EQ(r.session, testing::kSession);
    EXPECT_EQ(r.Payload().Remaining(), 0u);
  }
  // This is the head the store writes for a sent record: kind 1, the action cleared and the CRC
  // recomputed.
  static std::string Head(const UserRecord& sent) { return BuildRecordBlock(sent); }

  testing::TempTree tree_;
  std::string folder_;
  UserProfileStore store_;
  CommandTable table_;
};

TEST_F(ProfileStoreTest, ListSendsRecordsAsStoredTemplateIncludedFoldersSkipped) {
  // The listing sends the record bytes found at offset 6 of each file, without rebuilding them, so
  // action 3 shows.
  const UserRecord bob = MakeRecord("Bob", 3);  // the action field is listed as the file holds it
  const UserRecord tmpl = MakeRecord("");
  const UserRecord ivan = MakeRecord(Utf8ToCp1251("Иван"));
  Put("Bob.str", ProfileFile(bob, "body"));
  Put("EmptyUser.str", ProfileFile(tmpl, ""));
  // At 130 bytes, this is the six-byte kind and length plus the record without its CRC, which is
  // the least a file needs to be listed.
  Put(platform::NativeFromUtf8("Иван.STR"), ProfileFile(ivan, "").substr(0, 130));  // exactly record-long
  Put("notes.txt", "ignored");
  ASSERT_TRUE(platform::CreateDirectories(folder_ + "Dir.str"));

  Reply r(Answer(table_, 131, ByteStream()));
  EXPECT_EQ(r.status, 131);
  ASSERT_EQ(r.Payload().ReadI32(), 3);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(r.Payload().ReadBytes(kUserRecordSize));
  EXPECT_EQ(r.Payload().Remaining(), 0u);
  // Sorted on both sides, because the test does not fix the order of the listing.
  std::sort(got.begin(), got.end());
  std::vector<std::string> expected = {std::string(RecordBytes(bob)), std::string(RecordBytes(tmpl)),
                                       std::string(RecordBytes(ivan))};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST(ProfileStoreNoFolder, EmptyOrMissingFolderListsNothingFindsNothingWritesNothing) {
  testing::TempTree tree;
  for (const std::string& folder : {std::string(), tree.Root() + "/missing/"}) {
    UserProfileStore store(folder);
    CommandTable table;
    store.RegisterCommands(table);
    Reply list(Answer(table, 131, ByteStream()));
    EXPECT_EQ(list.status, 131);
    EXPECT_EQ(list.Payload().ReadI32(), 0);
    EXPECT_EQ(list.Payload().Remaining(), 0u);
    ByteStream fetch;
    WriteString(fetch, "Bob");
    // A missing folder makes fetch answer with not-found status 135, not an error.
    EXPECT_EQ(Reply(Answer(table, 132, fetch)).status, 135);
    const std::string image = ProfileFile(MakeRecord("Bob"), "x");
    EXPECT_THROW(store.SaveUserProfile(image), std::exception) << folder;
  }
  EXPECT_TRUE(tree.Snapshot().empty());
}

TEST_F(ProfileStoreTest, ListFailsWholeWhenAProfileIsTooShort) {
  Put("Good.str", ProfileFile(MakeRecord("Good"), ""));
  // At 129 bytes this is one short of the 130 needed, so the whole listing throws, not just this
  // entry.
  Put("Bad.str", std::string(129, 'x'));
  EXPECT_THROW(Answer(table_, 131, ByteStream()), std::exception);
}

TEST_F(ProfileStoreTest, FetchSendsWholeFileOrNotFound) {
  const std::string file = ProfileFile(MakeRecord("Bob"), std::string("\0body\xFF", 6));
  Put("Bob.str", file);
  // Only 4 bytes, shorter than any head, yet fetch still sends it whole, so fetch does not check
  // the size.
  Put(platform::NativeFromUtf8("Пётр.str"), "tiny");
  struct Case {
    std::string wireName;
    std::uint8_t status;
    std::string payload;
  };
  // Windows-1251 bytes on the wire whatever the host's code page.
  EXPECT_EQ(UserProfileStore::NotFoundText().size(), 28u);
  // The text is sent as fixed Windows-1251 bytes, with its length checked.
  EXPECT_EQ(UserProfileStore::NotFoundText().substr(0, 5), "\xD4\xE0\xE9\xEB ");
  ByteStream notFound;
  WriteString(notFound, UserProfileStore::NotFoundText());
  const Case cases[] = {
      {"Bob", 132, file},
      {Utf8ToCp1251("Пётр"), 132, "tiny"},
      {"Nobody", 135, Str(notFound)},
      {"../users/Bob", 135, Str(notFound)},
      {"", 135, Str(notFound)},
  };
  for (const auto& c : cases) {
    ByteStream req;
    WriteString(req, c.wireName);
    Reply r(Answer(table_, 132, req));
    EXPECT_EQ(r.status, c.status) << c.wireName;
    EXPECT_EQ(r.session, testing::kSession);
    EXPECT_EQ(r.Rest(), c.payload) << c.wireName;
  }
  ByteStream cut;
  cut.WriteI16(5);
  cut.Write("Bo");
  // A name length of 5 with only 2 bytes throws, unlike an unknown name, which gets status 135.
  EXPECT_THROW(Answer(table_, 132, cut), std::exception);
}

TEST_F(ProfileStoreTest, FetchRefusesTraversalNames) {
  ASSERT_TRUE(platform::WriteFileAtomic(tree_.Root() + "/x.str", "outside"));
  const std::string names[] = {"../x", "a/b", "a\\b", "C:x", "..", "", std::string("x\0y", 3)};
  for (const auto& name : names) {
    ByteStream req;
    WriteString(req, name);
    // Here bad names get status 135, while the data folder store throws for the same names.
    EXPECT_EQ(Reply(Answer(table_, 132, req)).status, 135) << name;
  }
}

TEST_F(ProfileStoreTest, UpdateReplacesHeadAndKeepsBody) {
  const UserRecord old = MakeRecord("Bob", 0);
  struct Case {
    std::string oldFile;
  };
  const std::string longBody = "profile body that the server never reads";
  const Case cases[] = {
      {"short"},                                   // shorter than the head: grows to 134
      {ProfileFile(old, "")},                      // exactly the head
      {ProfileFile(old, longBody, /*kind=*/9)},    // longer: every byte from 134 on kept
  };
  for (const auto& c : cases) {
    Put("Bob.str", c.oldFile);
    UserRecord sent = MakeRecord("Bob", kBatchUpdate);
    // Flipping one bit of the third field makes the new head differ from the old one.
    sent[kThirdFieldOffset] ^= 0x01;  // a changed third field
    RunBatch({sent});
    std::string expected = Head(sent);
    // Every byte from `kRecordBlockSize` on is kept. The old kind 9 is replaced by `Head`'s kind
    // 1.
    if (c.oldFile.size() > kRecordBlockSize) expected += c.oldFile.substr(kRecordBlockSize);
    EXPECT_EQ(Get("Bob.str"), expected) << c.oldFile.size();
  }
}

#ifndef _WIN32
TEST_F(ProfileStoreTest, UpdateWritesInPlaceKeepingLinksOwnerAndOpenHandles) {
  const std::string body = "body the client program keeps";
  Put("Bob.str", ProfileFile(MakeRecord("Bob"), body));
  const std::string path = folder_ + "Bob.str";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
  // A hard link outside the folder sees the same inode, so it shows whether the file was rewritten
  // in place.
  ASSERT_EQ(::link(path.c_str(), (tree_.Root() + "/backup.str").c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // A client program holds the profile open and appends to it while the
  // server works: its bytes are still there afterwards.
  const int holder = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);

  UserRecord sent = MakeRecord("Bob", kBatchUpdate);
  sent[kThirdFieldOffset] ^= 0x01;
  RunBatch({sent});
  // A write at the old end of file through the handle opened earlier. It lands in the profile only
  // if the store kept the same file.
  ASSERT_EQ(::pwrite(holder, "+more", 5, static_cast<off_t>(kRecordBlockSize + body.size())), 5);
  ::close(holder);

  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Same inode, owner and mode mean the head was written into the existing file, not a
  // replacement.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(Get("Bob.str"), Head(sent) + body + "+more");
  EXPECT_EQ(platform::ReadWholeFile(tree_.Root() + "/backup.str"), Head(sent) + body + "+more");
}

// Entries that a server following links or waiting on files would serve,
// write through or hang on: the test ends only because none of them is
// followed or waited for.
TEST_F(ProfileStoreTest, OnlyRegularProfilesAreListedReadAndWritten) {
  const std::string outside = tree_.Root() + "/outside.str";
  const std::string outsideBytes = ProfileFile(MakeRecord("Eve"), "secret");
  ASSERT_TRUE(platform::WriteFileAtomic(outside, outsideBytes));
  const UserRecord bob = MakeRecord("Bob");
  Put("Bob.str", ProfileFile(bob, "b"));
  ASSERT_EQ(::symlink(outside.c_str(), (folder_ + "Eve.str").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (folder_ + "Zed.str").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder_ + "Fay.str").c_str(), 0666), 0);

  Reply list(Answer(table_, 131, ByteStream()));
  ASSERT_EQ(list.Payload().ReadI32(), 1);
  EXPECT_EQ(list.Payload().ReadBytes(kUserRecordSize), std::string(RecordBytes(bob)));

  for (const char* name : {"Eve", "Zed", "Fay"}) {
    ByteStream fetch;
    WriteString(fetch, name);
    // Fetch throws for these, not 135, and an update through them throws as well.
    EXPECT_THROW(Answer(table_, 132, fetch), std::exception) << name;
    EXPECT_THROW(Answer(table_, 133, Batch({MakeRecord(name, kBatchUpdate)})), std::exception) << name;
  }
  EXPECT_EQ(platform::ReadWholeFile(outside), outsideBytes);

  // A template that is a link is not read: no profile is made from it.
  ASSERT_EQ(::symlink(outside.c_str(), (folder_ + "EmptyUser.str").c_str()), 0);
  // A create whose template is a link throws, and no `Ann.str` is made.
  EXPECT_THROW(Answer(table_, 133, Batch({MakeRecord("Ann", kBatchCreate)})), std::exception);
  EXPECT_FALSE(platform::FileExists(folder_ + "Ann.str"));
}
#endif

TEST_F(ProfileStoreTest, BatchActionsRunInOrder) {
  const std::string templ = ProfileFile(MakeRecord("template"), "template body", /*kind=*/7);
  struct Step {
    std::string name;
    std::int32_t action;
  };
  struct Case {
    const char* what;
    bool existing;      // Bob.str exists before the batch
    bool withTemplate;  // EmptyUser.str exists
    std::vector<Step> steps;
    bool bobAfter;      // Bob.str exists after
    bool fromTemplate;  // ... and is a fresh template copy
  };
  // With no template, a create does nothing, and the reply is still success. An update of a
  // missing profile creates nothing. Unknown actions (4 and 0) and names that are not plain are
  // skipped without failing the batch.
  const Case cases[] = {
      {"delete", true, true, {{"Bob", kBatchDelete}}, false, false},
      {"delete missing", false, true, {{"Bob", kBatchDelete}}, false, false},
      {"update missing", false, true, {{"Bob", kBatchUpdate}}, false, false},
      {"create", false, true, {{"Bob", kBatchCreate}}, true, true},
      {"create over existing", true, true, {{"Bob", kBatchCreate}}, true, true},
      {"create without template", false, false, {{"Bob", kBatchCreate}}, false, false},
      {"delete then create", true, true, {{"Bob", kBatchDelete}, {"Bob", kBatchCreate}}, true, true},
      {"create then delete", false, true, {{"Bob", kBatchCreate}, {"Bob", kBatchDelete}}, false, false},
      {"unknown action", true, true, {{"Bob", 4}, {"Bob", 0}}, true, false},
      {"bad names skipped", true, true, {{"../Bob", kBatchDelete}, {"users/Bob", kBatchCreate}, {"..", kBatchCreate}}, true, false},
  };
  const std::string oldBob = ProfileFile(MakeRecord("Bob"), "old body");
  for (const auto& c : cases) {
    platform::RemoveFile(folder_ + "Bob.str");
    platform::RemoveFile(folder_ + "EmptyUser.str");
    if (c.existing) Put("Bob.str", oldBob);
    if (c.withTemplate) Put("EmptyUser.str", templ);
    std::vector<UserRecord> records;
    for (const auto& s : c.steps) records.push_back(MakeRecord(s.name, s.action));
    RunBatch(records);
    auto bob = Get("Bob.str");
    EXPECT_EQ(bob.has_value(), c.bobAfter) << c.what;
    if (bob && c.fromTemplate) {
      // The template's own kind and length fields and body, the new record and its CRC.
      std::string expected = templ;
      // In the create cases the last step is the create. So the expected file is the template's
      // kind and length, the new record and its CRC, then the template's body.
      expected.replace(kRecordOffset, 128, Head(records.back()).substr(kRecordOffset));
      EXPECT_EQ(*bob, expected) << c.what;
    } else if (bob) {
      EXPECT_EQ(*bob, oldBob) << c.what;
    }
    if (c.withTemplate) {
      // The template itself is never changed by a create.
      EXPECT_EQ(Get("EmptyUser.str"), templ) << c.what;
    }
  }
  // Nothing escaped the users folder.
  for (const auto& [path, content] : tree_.Snapshot()) EXPECT_EQ(path.rfind("users", 0), 0u) << path;
}

TEST_F(ProfileStoreTest, CreateFromShortTemplateFillsTheHead) {
  Put("EmptyUser.str", "tp");
  const UserRecord sent = MakeRecord("Ann", kBatchCreate);
  RunBatch({sent});
  std::string expected = Head(sent);
  // A template shorter than the head is padded with zeros: its two bytes give the kind, and the
  // length field stays zero. The rest is the new record and its CRC.
  expected.replace(0, 6, std::string("tp\0\0\0\0", 6));
  EXPECT_EQ(Get("Ann.str"), expected);
}

TEST_F(ProfileStoreTest, CountZeroOrNegativeChangesNothing) {
  Put("Bob.str", "keep");
  const auto before = tree_.Snapshot();
  for (std::int32_t count : {0, -1, -100}) {
    ByteStream p;
    p.WriteI32(count);
    const UserRecord del = MakeRecord("Bob", kBatchDelete);
    p.Write(del.data(), del.size());
    // A count of zero or less gives a success reply, and the delete record after it is never
    // applied.
    Reply r(Answer(table_, 133, p));
    EXPECT_EQ(r.status, 133) << count;
  }
  EXPECT_EQ(tree_.Snapshot(), before);
}

TEST_F(ProfileStoreTest, BatchCutShortFailsAndChangesNothing) {
  Put("Bob.str", "keep");
  Put("Ann.str", "keep too");
  const auto before = tree_.Snapshot();
  const UserRecord delBob = MakeRecord("Bob", kBatchDelete);
  const UserRecord delAnn = MakeRecord("Ann", kBatchDelete);
  struct Case {
    const char* what;
    ByteStream payload;
  };
  std::vector<Case> cases;
  cases.push_back({"no count", ByteStream()});
  {
    ByteStream p;
    p.WriteI32(2);
    p.Write(delBob.data(), delBob.size());
    // The first record is complete, yet Bob survives. This shows the whole batch is read before
    // any action runs.
    p.Write(delAnn.data(), 100);
    cases.push_back({"second record cut short", std::move(p)});
  }
  {
    ByteStream p;
    // One record is present but the count claims far more, so reading fails before anything is
    // changed.
    p.WriteI32(0x7FFFFFFF);
    p.Write(delBob.data(), delBob.size());
    cases.push_back({"count beyond the records", std::move(p)});
  }
  for (const auto& c : cases) EXPECT_THROW(Answer(table_, 133, c.payload), std::exception) << c.what;
  EXPECT_EQ(tree_.Snapshot(), before);
}

TEST_F(ProfileStoreTest, FailedWriteStopsBatchWithErrorKeepingEarlierWork) {
  Put("EmptyUser.str", ProfileFile(MakeRecord(""), "t"));
  Put("Ann.str", "ann");
  Put("Cid.str", "cid");
  // A folder named like the profile makes the create's write fail.
  ASSERT_TRUE(platform::CreateDirectories(folder_ + "Bob.str"));  // cannot be replaced by a file
  const std::vector<UserRecord> records = {MakeRecord("Ann", kBatchDelete), MakeRecord("Bob", kBatchCreate),
                                           MakeRecord("Cid", kBatchDelete)};
  EXPECT_THROW(Answer(table_, 133, Batch(records)), std::exception);
  // The actions run in order: the delete before the failure stays done, and the batch stops at the
  // create.
  EXPECT_FALSE(platform::FileExists(folder_ + "Ann.str"));  // done before the failure
  EXPECT_TRUE(platform::FileExists(folder_ + "Cid.str"));   // never reached
}

TEST_F(ProfileStoreTest, StoreWritesImageExactlyUnderItsRecordName) {
  Put("Bob.str", "an older and much longer profile content");
  const std::string image = ProfileFile(MakeRecord("Bob", 2), "new body", /*kind=*/5);
  const std::string cyr = ProfileFile(MakeRecord(Utf8ToCp1251("Мария")), "");
  for (const auto* img : {&image, &cyr}) {
    ByteStream p;
    p.Write(*img);
    // The payload is the raw image. The file name comes from the record's name field plus `.str`,
    // in native encoding.
    Reply r(Answer(table_, 137, p));
    EXPECT_EQ(r.status, 137);
    EXPECT_EQ(r.Payload().Remaining(), 0u);
  }
  EXPECT_EQ(Get("Bob.str"), image);  // as sent: head unchecked, CRC not recomputed
  EXPECT_EQ(Get(platform::NativeFromUtf8("Мария.str")), cyr);
  // The stored Cyrillic profile is fetched back by its wire name.
  ByteStream req;
  WriteString(req, Utf8ToCp1251("Мария"));
  EXPECT_EQ(Reply(Answer(table_, 132, req)).Rest(), cyr);
  // Three entries are expected: the users folder and two profiles, with no temporary file left.
  EXPECT_EQ(tree_.Snapshot().size(), 3u);  // users folder and two profiles: no temporary left
}

TEST_F(ProfileStoreTest, StoreRefusesShortImagesAndBadNames) {
  ASSERT_TRUE(platform::WriteFileAtomic(tree_.Root() + "/x.str", "outside"));
  const auto before = tree_.Snapshot();
  // Images shorter than 130 bytes are refused, even one that is a truncated real profile.
  std::vector<std::string> images = {"", std::string(129, 'a'),
                                     ProfileFile(MakeRecord("Bob"), "").substr(0, 129)};
  for (const std::string name : {"../x", "a/b", "a\\b", "C:x", "..", "", "CON"})
    images.push_back(ProfileFile(MakeRecord(name), "evil"));
  for (const auto& img : images) {
    ByteStream p;
    p.Write(img);
    EXPECT_THROW(Answer(table_, 137, p), std::exception) << img.size();
  }
  EXPECT_EQ(tree_.Snapshot(), before);
}

}  // namespace
}  // namespace nxr::server
