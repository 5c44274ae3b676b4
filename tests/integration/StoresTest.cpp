// The data stores through a real AppLexora: the shared data folder, user
// profiles and project locks, driven by the exchange client and by the
// lexora-client program.
#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include "ServerFixture.h"
#include "common/Cp1251.h"
#include "server/stores/ProfileRecord.h"

using namespace nxr;
using namespace nxr::test;
namespace fs = std::filesystem;

namespace {

// The status every refusal in NamesThatLeaveTheirFolderAreRefused is compared against, for store,
// data fetch and profile put alike; the lexora-client runs report it as "status 96".
constexpr std::uint8_t kError = 96;

// Names and texts travel in CP1251, so every UTF-8 literal sent in a request goes through here;
// the server's files still appear under UTF-8 names, as the reads of "data/Отчёт.ini" show.
std::string Wire(const std::string& utf8) { return Utf8ToCp1251(utf8); }

// A profile file: record block for the user (names scrambled, CRC of the
// record) followed by the client's body.
std::string ProfileImage(const std::string& nameUtf8, const std::string& body,
                         const std::string& text2Utf8 = "") {
  // Zero-filling leaves a NUL after each text, which Text2Of relies on to cut the field; callers
  // keep names within kNameFieldSize, as NamesThatLeaveTheirFolderAreRefused checks before
  // calling.
  server::UserRecord r{};
  const std::string name = Wire(nameUtf8), text2 = Wire(text2Utf8);
  std::copy(name.begin(), name.end(), r.begin());
  std::copy(text2.begin(), text2.end(), r.begin() + server::kSecondFieldOffset);
  // The file holds the names scrambled; Text2Of applies ScrambleNames again to read them back
  // plain, so the call undoes itself.
  server::ScrambleNames(r);
  // The body follows the whole record block, so the tests cut it off at kRecordBlockSize.
  return server::BuildRecordBlock(r) + body;
}

// The record sits at kRecordOffset inside the block, which also holds the CRC at kRecordCrcOffset,
// so the image is not the record alone.
server::UserRecord RecordOfFile(const std::string& image) {
  return server::RecordFromBytes(std::string_view(image).substr(server::kRecordOffset));
}

std::string Text2Of(const server::UserRecord& scrambled) {
  // Works on a copy so the caller's record stays scrambled.
  server::UserRecord plain = scrambled;
  server::ScrambleNames(plain);
  std::string t(reinterpret_cast<const char*>(plain.data() + server::kSecondFieldOffset), server::kNameFieldSize);
  // A field filled to its end without a NUL is taken whole, since find returns npos and substr
  // then keeps everything.
  return Cp1251ToUtf8(t.substr(0, t.find('\0')));
}

std::string RandomBytes(std::size_t n) {
  // A fixed seed gives the same 3 MiB on every run, so a failure repeats; each char keeps only the
  // low byte of rng().
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A whole profile image that went through a request or reply without a
// length: the message's padding, 1 to 8 zero bytes, cannot be told from the
// image and follows it.
void ExpectImageAndPadding(const std::string& actual, const std::string& image) {
  // At least one padding byte always follows: a 100-byte image must come back as 101 to 108 bytes,
  // the tail all zeros.
  ASSERT_GT(actual.size(), image.size());
  ASSERT_LE(actual.size(), image.size() + 8);
  EXPECT_EQ(actual.substr(0, image.size()), image);
  EXPECT_EQ(actual.substr(image.size()), std::string(actual.size() - image.size(), '\0'));
}

std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  // Only the folder's own names, not its subfolders', so a write anywhere inside shows as a
  // changed set.
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

class StoresTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // "local" holds what the client program reads and writes, outside the served "data" and
    // "users" folders.
    dir.MakeDir("local");
    app = Start(NXR_APPLEXORA);
    // Waiting for runState 1 means every test starts against a server already serving; a failed
    // ASSERT here skips the test body.
    ASSERT_TRUE(WaitReady(*app)) << app->Log();
  }

  struct Run {
    int exit;
    std::string output;  // stdout and stderr
  };
  // lexora-client against the fixture's server, bounded by the process wait.
  Run Client(std::vector<std::string> args) {
    // The port and a 5000 ms time-out go before the command, so each run talks to this fixture's
    // server and cannot hang longer than the process wait.
    args.insert(args.begin(), {"-p", std::to_string(port), "-t", "5000"});
    auto p = Start(NXR_LEXORA_CLIENT, args);
    int code = p->Wait();
    return {code, p->Log()};
  }
  using ServerFixture::Client;

  client::Reply Call(std::uint8_t command, const ByteStream& payload, const std::string& session = "it") {
    // A new connection per call, as the server answers only one request per connection; the third
    // argument is false only for command 146.
    return Client(0, session).Call(command, payload, command != 146);
  }

  std::vector<std::string> ProfileNames() {
    client::Reply r = Call(131, ByteStream{});
    EXPECT_EQ(r.status, 131);
    std::vector<std::string> names;
    // The reply is a count followed by that many records of kUserRecordSize bytes each.
    std::int32_t count = r.body.ReadI32();
    for (std::int32_t i = 0; i < count; ++i)
      names.push_back(Cp1251ToUtf8(server::RecordName(server::RecordFromBytes(r.body.ReadBytes(server::kUserRecordSize)))));
    // Sorted, so the comparisons do not depend on the order the server lists the folder in.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<Process> app;
};

TEST_F(StoresTest, DataFilesRoundTripThroughTheClientProgram) {
  const std::string small = "[Раздел]\r\nКлюч=Значение\r\n";
  // 3 << 20 is 3145728 bytes, far more than one read or write carries.
  const std::string big = RandomBytes(3 << 20);
  dir.Write("local/Отчёт.ini", small);  // a UTF-8 file name on disk
  dir.Write("local/big.bin", big);
  // Ten thousand bytes under the name "short.ini" is later stored as, so a store that did not
  // truncate would leave "newxxx…" behind.
  dir.Write("data/old.ini", std::string(10000, 'x'));
  // A folder whose name ends in .ini, which list-ini must not report.
  dir.MakeDir("data/folder.ini");

  // Without a second argument the program stores under the local file name.
  ASSERT_EQ(Client({"store", dir / "local/Отчёт.ini"}).exit, 0);
  Run stored = Client({"store", dir / "local/big.bin", "Большой.dat"});
  ASSERT_EQ(stored.exit, 0) << stored.output;
  // The output goes to a log file, not a terminal, so no progress line may appear.
  EXPECT_EQ(stored.output.find("sending"), std::string::npos) << "progress only on a terminal";
  // Storing over a longer file leaves nothing of it behind.
  dir.Write("local/short.ini", "new");
  ASSERT_EQ(Client({"store", dir / "local/short.ini", "old.ini"}).exit, 0);

  EXPECT_EQ(dir.Read("data/Отчёт.ini"), small);
  EXPECT_EQ(dir.Read("data/Большой.dat"), big);
  EXPECT_EQ(dir.Read("data/old.ini"), "new");

  Run list = Client({"list-ini"});
  ASSERT_EQ(list.exit, 0) << list.output;
  EXPECT_NE(list.output.find("Отчёт.ini\n"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("old.ini\n"), std::string::npos) << list.output;
  // list-ini reports .ini files only: neither the .dat file nor the folder named folder.ini shows
  // up.
  EXPECT_EQ(list.output.find("Большой.dat"), std::string::npos) << list.output;
  EXPECT_EQ(list.output.find("folder.ini"), std::string::npos) << list.output;

  struct Case {
    std::string name, expected;
  } cases[] = {{"Отчёт.ini", small}, {"Большой.dat", big}, {"missing.ini", ""}};
  for (const auto& c : cases) {
    const std::string out = dir / ("local/fetched-" + c.name);
    Run r = Client({"fetch", c.name, "-o", out});
    EXPECT_EQ(r.exit, 0) << c.name << ": " << r.output;
    EXPECT_EQ(dir.Read("local/fetched-" + c.name), c.expected) << c.name;
  }
  // Through the exchange client: size, then exactly the file's bytes.
  ByteStream p;
  client::PutString(p, Wire("Большой.dat"));
  client::Reply r = Call(130, p);
  ASSERT_EQ(r.status, 130);
  // The body is a 32-bit size, here 3145728, followed by exactly that many bytes.
  ASSERT_EQ(r.body.ReadI32(), static_cast<std::int32_t>(big.size()));
  EXPECT_EQ(r.body.ReadBytes(big.size()), big);
}

TEST_F(StoresTest, ProfilesAreStoredListedAndChangedByBatches) {
  // The template every batch create copies: created profiles take its size and body.
  const std::string templ = ProfileImage("EmptyUser", "TEMPLATE-BODY");
  dir.Write("users/EmptyUser.str", templ);
  dir.Write("local/petr.str", ProfileImage("Пётр", "MY-OWN-BODY", "инженер"));

  Run put = Client({"put-profile", dir / "local/petr.str"});
  ASSERT_EQ(put.exit, 0) << put.output;
  // The put request carries no length, so the stored file is the image followed by the request's
  // padding.
  ExpectImageAndPadding(dir.Read("users/Пётр.str"), dir.Read("local/petr.str"));

  // A batch through the exchange client: create two, update one, delete one.
  auto record = [](const std::string& name, const std::string& text2, std::int32_t action) {
    server::UserRecord r{};
    const std::string n = Wire(name), t = Wire(text2);
    std::copy(n.begin(), n.end(), r.begin());
    std::copy(t.begin(), t.end(), r.begin() + server::kSecondFieldOffset);
    server::ScrambleNames(r);
    // The action is set after scrambling, on the record as it is sent.
    server::SetBatchAction(r, action);
    return r;
  };
  ByteStream batch;
  // Traced: Анна and Борис are created, Анна gets "бухгалтер", Борис is deleted, and the update of
  // the absent Никто creates nothing, yet the batch is still answered 133.
  const server::UserRecord records[] = {record("Анна", "", server::kBatchCreate),
                                        record("Борис", "", server::kBatchCreate),
                                        record("Анна", "бухгалтер", server::kBatchUpdate),
                                        record("Борис", "", server::kBatchDelete),
                                        record("Никто", "x", server::kBatchUpdate)};
  batch.WriteI32(static_cast<std::int32_t>(std::size(records)));
  for (const auto& r : records) batch.Write(r.data(), r.size());
  EXPECT_EQ(Call(133, batch).status, 133);

  EXPECT_EQ(ProfileNames(), (std::vector<std::string>{"EmptyUser", "Анна", "Пётр"}));
  const std::string anna = dir.Read("users/Анна.str");
  // Creating copies the template and updating changes only the record, so the size stays the
  // template's.
  ASSERT_EQ(anna.size(), templ.size());
  EXPECT_EQ(anna.substr(server::kRecordBlockSize), "TEMPLATE-BODY");
  const server::UserRecord annaRecord = RecordOfFile(anna);
  EXPECT_EQ(Text2Of(annaRecord), "бухгалтер");
  // The stored record no longer carries the batch action.
  EXPECT_EQ(server::BatchActionOf(annaRecord), 0);
  ByteStream crc(std::vector<std::uint8_t>(anna.begin() + server::kRecordCrcOffset, anna.end()));
  // The CRC at kRecordCrcOffset matches the updated record, so an update rewrites it.
  EXPECT_EQ(crc.ReadU32(), server::RecordCrc(annaRecord.data(), annaRecord.size()));

  // The program's batch keeps the order given: delete then create makes a
  // fresh profile from the template; create then delete leaves none.
  Run fresh = Client({"batch", "--delete", "Пётр", "--create", "Пётр"});
  ASSERT_EQ(fresh.exit, 0) << fresh.output;
  EXPECT_EQ(dir.Read("users/Пётр.str").substr(server::kRecordBlockSize), "TEMPLATE-BODY");
  // Lines may end in CRLF and start with "#"; "update Вера старший кассир" keeps only "старший" as
  // the second text, as checked below.
  dir.Write("local/batch.txt", "# from a file\ncreate Вера\r\nupdate Вера старший кассир\ndelete Анна\n");
  // Command-line steps run before the file's: Гость is created and deleted, then Вера created and
  // updated and Анна deleted, leaving EmptyUser, Вера and Пётр.
  Run fromFile = Client({"batch", "--create", "Гость", "--delete", "Гость", "--file", dir / "local/batch.txt"});
  ASSERT_EQ(fromFile.exit, 0) << fromFile.output;
  EXPECT_EQ(ProfileNames(), (std::vector<std::string>{"EmptyUser", "Вера", "Пётр"}));
  EXPECT_EQ(Text2Of(RecordOfFile(dir.Read("users/Вера.str"))), "старший");

  Run list = Client({"profiles"});
  EXPECT_EQ(list.exit, 0);
  EXPECT_NE(list.output.find("3 profiles\n"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("\nВера\n"), std::string::npos) << list.output;

  // Fetched whole, and followed by the reply's padding.
  Run got = Client({"profile", "Вера", "-o", dir / "local/vera.str"});
  ASSERT_EQ(got.exit, 0) << got.output;
  ExpectImageAndPadding(dir.Read("local/vera.str"), dir.Read("users/Вера.str"));

  // An absent profile exits 1, shows the server's message and writes no output file.
  Run missing = Client({"profile", "Никто", "-o", dir / "local/none.str"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_NE(missing.output.find("Файл пользователя не найден."), std::string::npos) << missing.output;
  EXPECT_FALSE(fs::exists(dir / "local/none.str"));
}

TEST_F(StoresTest, ProgramUpdateKeepsWhatItIsNotTold) {
  // A profile as the client program stores it: three texts, its own twelve
  // bytes inside the record, and a body.
  server::UserRecord plain{};
  auto put = [&plain](std::size_t at, const std::string& utf8) {
    const std::string w = Wire(utf8);
    std::copy(w.begin(), w.end(), plain.begin() + static_cast<std::ptrdiff_t>(at));
  };
  put(0, "Ольга");
  put(server::kSecondFieldOffset, "инженер");
  put(server::kThirdFieldOffset, "отдел 7");
  // Bytes 108 up to the batch action field get a pattern (0xA0 + i, wrapping at 256) that only the
  // client program uses; every update must keep them.
  for (std::size_t i = 108; i < server::kBatchActionOffset; ++i) plain[i] = static_cast<std::uint8_t>(0xA0 + i);
  server::UserRecord scrambled = plain;
  server::ScrambleNames(scrambled);
  const std::string body = "CLIENT-BODY";
  dir.Write("users/Ольга.str", server::BuildRecordBlock(scrambled) + body);

  auto texts = [&] {
    server::UserRecord r = RecordOfFile(dir.Read("users/Ольга.str"));
    server::ScrambleNames(r);
    auto field = [&r](std::size_t at) {
      std::string t(reinterpret_cast<const char*>(r.data() + at), server::kNameFieldSize);
      return Cp1251ToUtf8(t.substr(0, t.find('\0')));
    };
    return std::vector<std::string>{field(server::kSecondFieldOffset), field(server::kThirdFieldOffset)};
  };
  struct Step {
    std::vector<std::string> args;
    std::vector<std::string> texts;
  } steps[] = {
      {{"--update", "Ольга"}, {"инженер", "отдел 7"}},
      {{"--update", "Ольга:директор"}, {"директор", "отдел 7"}},
      {{"--update", "Ольга::отдел 9"}, {"", "отдел 9"}},
      {{"--update", "Ольга:a", "--update", "Ольга"}, {"a", "отдел 9"}},  // the first update's record carries on
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args.back());
    std::vector<std::string> args = {"batch"};
    args.insert(args.end(), s.args.begin(), s.args.end());
    Run r = Client(args);
    ASSERT_EQ(r.exit, 0) << r.output;
    EXPECT_EQ(texts(), s.texts);
    const std::string file = dir.Read("users/Ольга.str");
    // The size and body never change, so an update rewrites the record in place.
    ASSERT_EQ(file.size(), server::kRecordBlockSize + body.size());
    EXPECT_EQ(file.substr(server::kRecordBlockSize), body);
    const server::UserRecord now = RecordOfFile(file);
    EXPECT_TRUE(std::equal(now.begin() + 108, now.begin() + server::kBatchActionOffset, scrambled.begin() + 108))
        << "the bytes only the client program uses are kept";
  }
}

TEST_F(StoresTest, ProgramShowsTheConnectBlockAtItsOwnSize) {
  Run open = Client({"open"});
  ASSERT_EQ(open.exit, 0) << open.output;
  // The open command reports the connect block as 14336 bytes.
  EXPECT_NE(open.output.find("connect block: 14336 bytes\n"), std::string::npos) << open.output;
}

TEST_F(StoresTest, LocksAcrossSessionsAndTheTrackedRelease) {
  auto lock = [&](const std::string& session, const std::string& project, const std::string& holder,
                  const std::string& info) {
    ByteStream p;
    client::PutString(p, Wire(project));
    client::PutString(p, Wire(holder));
    client::PutString(p, Wire(info));
    p.WriteI32(42);
    client::Reply r = Call(144, p, session);
    EXPECT_EQ(r.status, 144);
    std::int32_t granted = r.body.ReadI32();
    std::string h = Cp1251ToUtf8(client::GetString(r.body));
    std::string i = Cp1251ToUtf8(client::GetString(r.body));
    return std::make_tuple(granted, h, i);
  };
  // The holder comes back in capitals: "оператор" is reported as "ОПЕРАТОР".
  EXPECT_EQ(lock("first", "Проект", "оператор", "смена 1"), std::make_tuple(1, std::string("ОПЕРАТОР"), std::string("смена 1")));
  // Another session asking for a held project is refused and told who holds it and why.
  EXPECT_EQ(lock("second", "Проект", "bob", "mine"), std::make_tuple(0, std::string("ОПЕРАТОР"), std::string("смена 1")));
  // "ПРОЕКТ" is a different lock from "Проект", so bob gets it.
  EXPECT_EQ(lock("second", "ПРОЕКТ", "bob", "mine"), std::make_tuple(1, std::string("BOB"), std::string("mine")));

  // The program: exit 0 granted, 3 refused; release frees the tracked lock
  // (the last one granted), whatever the request names.
  struct Step {
    std::vector<std::string> args;
    int exit;
    std::string shows;
  } steps[] = {
      // Asked again by its holder: granted with the first info, and tracked again.
      {{"lock", "Проект", "ОПЕРАТОР", "другое"}, 0, "granted\nholder: ОПЕРАТОР\ninfo:   смена 1"},
      {{"lock", "ПРОЕКТ", "alice"}, 3, "refused\nholder: BOB\ninfo:   mine"},
      {{"release", "ПРОЕКТ", "alice"}, 0, "released"},  // frees Проект, the tracked one
      {{"lock", "ПРОЕКТ", "alice"}, 3, "refused\nholder: BOB"},
      {{"lock", "Проект", "x", "--value", "5"}, 0, "granted\nholder: X\ninfo:   \n"},
      {{"release"}, 0, "released"},
      {{"lock", "Проект", "y"}, 0, "granted\nholder: Y"},
  };
  for (const auto& s : steps) {
    Run r = Client(s.args);
    EXPECT_EQ(r.exit, s.exit) << s.args[0] << " " << s.args[1] << ": " << r.output;
    EXPECT_NE(r.output.find(s.shows), std::string::npos) << r.output;
  }
}

TEST_F(StoresTest, NamesThatLeaveTheirFolderAreRefused) {
  // Targets one level above the served folders, which "../victim.ini" and "../victim" would reach.
  dir.Write("victim.str", ProfileImage("victim", "SECRET"));
  dir.Write("victim.ini", "SECRET");
  dir.Write("users/EmptyUser.str", ProfileImage("EmptyUser", "T"));
  const auto rootBefore = Listing(dir.Path());
  const std::string parent = fs::path(dir.Path()).parent_path().string();
  const std::string names[] = {"../escape", "../../escape", "..", "../users/../escape", "..\\escape", "sub/escape",
                               dir / "escape", "C:escape", "NUL"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ByteStream store;
    client::PutString(store, Wire(name));
    store.WriteI32(4);
    store.Write("EVIL");
    // The store carries a 4-byte length and "EVIL"; it must be refused with no file written
    // anywhere.
    EXPECT_EQ(Call(146, store).status, kError);

    ByteStream fetch;
    // For "../escape" the fetch aims at a file that exists, so the refusal is not simply "not
    // found".
    client::PutString(fetch, Wire(name == "../escape" ? "../victim.ini" : name));
    EXPECT_EQ(Call(130, fetch).status, kError);

    ByteStream profile;
    client::PutString(profile, Wire(name == "../escape" ? "../victim" : name));
    // The profile fetch is answered 135 rather than the error status.
    EXPECT_EQ(Call(132, profile).status, 135);

    // Longer names cannot fit in the record's name field, so only the data requests try them.
    if (name.size() <= server::kNameFieldSize) {
      ByteStream put;
      put.Write(ProfileImage(name, "EVIL"));
      EXPECT_EQ(Call(137, put).status, kError);

      server::UserRecord r{};
      std::copy(name.begin(), name.end(), r.begin());
      server::ScrambleNames(r);
      server::SetBatchAction(r, server::kBatchCreate);
      ByteStream batch;
      batch.WriteI32(1);
      batch.Write(r.data(), r.size());
      // The batch is still answered 133; the folder listings below show nothing was created.
      EXPECT_EQ(Call(133, batch).status, 133);
    }
  }
  // The program refuses to write a fetched file anywhere but where it was asked.
  EXPECT_EQ(Client({"fetch", "../escape"}).exit, 2);
  EXPECT_EQ(Client({"profile", "../escape"}).exit, 2);

  // The root gains only the logs of the client runs.
  auto withoutLogs = [](std::set<std::string> names) {
    std::erase_if(names, [](const std::string& n) { return n.rfind("log-", 0) == 0; });
    return names;
  };
  EXPECT_EQ(withoutLogs(Listing(dir.Path())), withoutLogs(rootBefore));
  EXPECT_EQ(Listing(dir / "data"), std::set<std::string>{});
  EXPECT_EQ(Listing(dir / "users"), std::set<std::string>{"EmptyUser.str"});
  EXPECT_EQ(dir.Read("victim.str"), ProfileImage("victim", "SECRET"));
  for (const char* escaped : {"escape", "escape.str"})
    EXPECT_FALSE(fs::exists(fs::path(parent) / escaped)) << escaped;

  // After every refusal the server still serves, is not told to stop and keeps state code 89.
  const ServerInfo info = Info();
  EXPECT_EQ(info.runState, 1);
  EXPECT_EQ(info.stopFlag, 0);
  EXPECT_EQ(info.stateCode, 89);
}

}  // namespace
