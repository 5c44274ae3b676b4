// The exchange protocol end to end in memory: enciphered request in,
// enciphered reply out, both layers taken off as a client would. Then the
// command rows, and every code answered as its row says by the protocol with
// the stores plugged in.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/Cp1251.h"
#include "platform/ProfileFile.h"
#include "server/core/CommandRows.h"
#include "server/core/ExchangeProtocol.h"
#include "server/core/ExchangeSettings.h"
#include "server/core/ExchangeString.h"
#include "server/core/TStreamC.h"
#include "server/core/TStreamI.h"
#include "server/stores/ProfileRecord.h"
#include "server/stores/ServerStores.h"
#include "support/TempDir.h"

using namespace nxr;
using namespace nxr::server;

namespace {

struct Decoded {
  std::uint16_t magic = 0;
  std::uint8_t status = 0;
  std::string session;
  ByteStream rest;
  std::size_t plainSize = 0;
};

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.settingsFile = dir.Path() + "/Lexorium.ini";
    config.fixedKey = DefaultFixedKey();
    for (int i = 0; i < 3; ++i) config.clientTexts[i] = DefaultClientText(i);
    config.computerName = "host1";
    config.ipAddress = "10.0.0.5";
    state.port = 31560;
    state.addressText = "31560, 10.0.0.5, host1";
    state.serverTag = "TAG";
    state.siteNumber = 7;
    protocol = std::make_unique<ExchangeProtocol>(config, state);
  }

  // A request body as a client builds it: head, payload, fixed-key layer.
  ByteStream Request(const std::string& plain) {
    ByteStream s(std::vector<std::uint8_t>(plain.begin(), plain.end()));
    TStreamI outer;
    outer.SetKey(config.fixedKey);
    outer.Encode(s);
    return s;
  }
  static std::string Head(std::uint8_t command, const std::string& session,
                          std::uint16_t magic = 0x55AA) {
    ByteStream s;
    s.WriteU16(magic);
    s.WriteU8(command);
    WriteString(s, session);
    return std::string(s.Bytes().begin(), s.Bytes().end());
  }
  // raw: the body goes out as it is, without the fixed-key layer; a body
  // shorter than one block is not a cipher block and reaches the head unchanged.
  Decoded Answer(const std::string& plain, const std::string& innerKey, bool withSession = true,
                 bool raw = false) {
    ByteStream body = raw ? ByteStream(std::vector<std::uint8_t>(plain.begin(), plain.end()))
                          : Request(plain);
    protocol->ProcessRequest(body);
    TStreamI outer;
    outer.SetKey(config.fixedKey);
    outer.Decode(body);
    // The outer layer padded a body that was already whole blocks: one block of zeros.
    EXPECT_GE(body.Size(), 16u);
    body.Resize(body.Size() - 8);
    TStreamC inner;
    inner.SetKey(innerKey);
    inner.Decode(body);
    Decoded d;
    d.plainSize = body.Size();
    body.Seek(0);
    d.magic = body.ReadU16();
    d.status = body.ReadU8();
    if (withSession) d.session = ReadString(body);
    d.rest = ByteStream(std::vector<std::uint8_t>(body.Bytes().begin() + body.Position(), body.Bytes().end()));
    return d;
  }

  // What follows the payload: the inner layer's 1 to 8 zero bytes of padding.
  static bool OnlyPadding(ByteStream& s) {
    std::size_t n = s.Remaining();
    if (n < 1 || n > 8) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (s.ReadU8() != 0) return false;
    return true;
  }

  test::TempDir dir;
  ServerConfiguration config;
  ServerState state;
  std::unique_ptr<ExchangeProtocol> protocol;
};

TEST_F(ProtocolTest, EmptyBodyGetsEmptyReply) {
  ByteStream body;
  protocol->ProcessRequest(body);
  EXPECT_EQ(body.Size(), 0u);
}

// Heads that cannot be served: the error reply, with the magic as read and the
// session string when it was read whole, else "K4T7" (also as the inner key).
TEST_F(ProtocolTest, MalformedHeadsGetTheErrorReply) {
  struct Case {
    const char* what;
    std::string plain;
    std::uint16_t magic;
    std::string session;
    bool raw = false;
  };
  std::string truncatedSession = Head(139, "abcdef").substr(0, 7);
  std::string negativeLength = std::string("\xAA\x55\x8B\xFF\xFF", 5);
  const Case cases[] = {
      {"one byte", std::string("\xAA", 1), 0x00AA, "K4T7", true},
      {"magic only", std::string("\xAA\x55", 2), 0x55AA, "K4T7", true},
      {"no session length", std::string("\xAA\x55\x8B", 3), 0x55AA, "K4T7", true},
      {"session runs past the end", truncatedSession, 0x55AA, "K4T7"},
      {"negative session length", negativeLength, 0x55AA, "K4T7"},
      {"wrong magic", Head(139, "mine", 0x1234), 0x1234, "mine"},
      {"unknown command", Head(200, "mine"), 0x55AA, "mine"},
      {"gap in the table", Head(135, "mine"), 0x55AA, "mine"},
      {"below the table", Head(5, "mine"), 0x55AA, "mine"},
      {"short payload of 128", Head(128, "mine") + std::string("\x01\x00", 2), 0x55AA, "mine"},
      {"short payload of 134", Head(134, "mine") + std::string("\x05\x00" "ab", 4), 0x55AA, "mine"},
  };
  state.serving = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d = Answer(c.plain, c.session, true, c.raw);
    EXPECT_EQ(d.status, kStatusError);
    EXPECT_EQ(d.magic, c.magic);
    EXPECT_EQ(d.session, c.session);
    EXPECT_TRUE(OnlyPadding(d.rest));
  }
}

TEST_F(ProtocolTest, ServerInfoInBothModes) {
  for (bool serving : {false, true}) {
    state.serving = serving;
    state.runState = serving ? 1 : 0;
    state.stateCode = 138;
    Decoded d = Answer(Head(139, "sess") + std::string(4, '\0'), "sess");
    ASSERT_EQ(d.status, 139);
    EXPECT_EQ(d.session, "sess");
    ByteStream& b = d.rest;
    EXPECT_EQ(ReadString(b), "TAG");
    EXPECT_EQ(ReadString(b), config.clientTexts[2]);
    EXPECT_EQ(ReadString(b), "31560, 10.0.0.5, host1");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadString(b), "");
    EXPECT_EQ(b.ReadI32(), 31560);
    EXPECT_EQ(ReadString(b), "host1");
    EXPECT_EQ(ReadString(b), "10.0.0.5");
    EXPECT_EQ(b.ReadI32(), 7);
    EXPECT_EQ(b.ReadI32(), serving ? 1 : 0);
    EXPECT_EQ(b.ReadU8(), 138);
    EXPECT_EQ(b.ReadI32(), 0);
    EXPECT_EQ(b.ReadI32(), 0);
    EXPECT_TRUE(OnlyPadding(b));
  }
}

TEST_F(ProtocolTest, HoldingAnswersTheStateCode) {
  state.serving = false;
  state.stateCode = 138;
  Decoded d = Answer(Head(131, "s1"), "s1");
  EXPECT_EQ(d.status, 138);
  EXPECT_EQ(ReadString(d.rest), "TAG");
  EXPECT_EQ(d.rest.ReadI32(), 7);
  EXPECT_TRUE(OnlyPadding(d.rest));
}

TEST_F(ProtocolTest, OpenSessionAcceptsOnlyTheClientTexts) {
  state.serving = true;
  auto open = [&](const std::string& text) {
    ByteStream p;
    p.WriteI32(1);
    p.WriteI32(2);
    WriteString(p, text);
    return Answer(Head(128, "k") + std::string(p.Bytes().begin(), p.Bytes().end()), "k");
  };
  Decoded refused = open("nobody-at-all");
  EXPECT_EQ(refused.status, kStatusNotAccepted);
  EXPECT_EQ(ReadString(refused.rest), "TAG");
  EXPECT_EQ(refused.rest.ReadI32(), 7);
  EXPECT_EQ(ReadString(refused.rest), config.clientTexts[2]);
  EXPECT_TRUE(OnlyPadding(refused.rest));

  // Letter case counts.
  std::string lower = config.clientTexts[0];
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(open(lower).status, kStatusNotAccepted);

  // The location is read afresh from the settings file.
  ASSERT_TRUE(platform::WriteProfileValue(config.settingsFile, "DB", "DBFILE", "\\\\srv\\db"));
  for (int i = 0; i < 3; ++i) {
    Decoded ok = open(config.clientTexts[i]);
    ASSERT_EQ(ok.status, 128);
    ReadString(ok.rest);
    ok.rest.ReadI32();
    ReadString(ok.rest);
    ok.rest.ReadI32();
    ok.rest.ReadI32();
    ok.rest.ReadI32();
    ok.rest.ReadU16();
    EXPECT_EQ(ReadString(ok.rest), "\\\\srv\\db");
    EXPECT_EQ(ok.rest.ReadBytes(kConnectBlockSize), ExchangeProtocol::ConnectBlock());
    EXPECT_TRUE(OnlyPadding(ok.rest));
  }
}

TEST_F(ProtocolTest, SetDatabaseWritesTheSettingsFile) {
  state.serving = true;
  ByteStream p;
  WriteString(p, Utf8ToCp1251("D:\\База"));
  Decoded d = Answer(Head(134, "x") + std::string(p.Bytes().begin(), p.Bytes().end()), "x");
  EXPECT_EQ(d.status, 134);
  EXPECT_TRUE(OnlyPadding(d.rest));
  EXPECT_EQ(platform::ReadProfileString(config.settingsFile, "DB", "DBFILE"), Utf8ToCp1251("D:\\База"));
  EXPECT_EQ(config.databaseLocation, Utf8ToCp1251("D:\\База"));
}

// A session string that yields no key bytes keys the inner layer with "K4T7",
// never with whatever key an earlier reply left behind.
TEST_F(ProtocolTest, EmptySessionKeysTheInnerLayerWithTheDefault) {
  state.serving = true;
  Answer(Head(139, "someone-else") + std::string(4, '\0'), "someone-else");
  Decoded d = Answer(Head(139, "") + std::string(4, '\0'), "K4T7");
  EXPECT_EQ(d.status, 139);
  Decoded z = Answer(Head(139, std::string("\0ab", 3)) + std::string(4, '\0'), "K4T7");
  EXPECT_EQ(z.status, 139);
}

TEST_F(ProtocolTest, ReplySizesFollowThePadding) {
  state.serving = true;
  // Registered handler answering with status only and no session: 3 bytes.
  protocol->Commands().Register(Command::StoreDataFile, [](Exchange& ex) { ex.BeginReply(146, false); });
  ByteStream body = Request(Head(146, "abc"));
  protocol->ProcessRequest(body);
  EXPECT_EQ(body.Size(), 16u);  // 3 -> 8 (inner) -> 16 (outer)
  Decoded d = Answer(Head(146, "abc"), "abc", false);
  EXPECT_EQ(d.status, 146);
  EXPECT_EQ(d.plainSize, 8u);
}

TEST_F(ProtocolTest, HandlerFailureReplacesPartialReply) {
  state.serving = true;
  protocol->Commands().Register(Command::LockProject, [](Exchange& ex) {
    ex.BeginReply(144);
    ex.Body().Write("partial");
    throw std::runtime_error("disk full");
  });
  Decoded d = Answer(Head(144, "q"), "q");
  EXPECT_EQ(d.status, kStatusError);
  EXPECT_EQ(d.session, "q");
  EXPECT_TRUE(OnlyPadding(d.rest));
}


// ---- the command rows ----------------------------------------------------------

// The rows as the wire knows them, each code once, found by code and by name.
TEST(CommandRows, PinnedToTheWireAndUnique) {
  struct Pinned {
    std::uint8_t code;
    std::string_view name;
    Family family;
    std::uint8_t flags;
    std::uint8_t otherStatus;
  };
  const Pinned pinned[] = {
      {128, "OpenSession", Family::Session, kFlagsNone, 86},
      {129, "ListDataFiles", Family::DataFolder, kFlagsNone, 0},
      {130, "FetchDataFile", Family::DataFolder, kFlagsNone, 0},
      {131, "ListProfiles", Family::Profiles, kFlagsNone, 0},
      {132, "FetchProfile", Family::Profiles, kFlagsNone, 135},
      {133, "ApplyProfileBatch", Family::Profiles, kFlagsNone, 0},
      {134, "SetDatabase", Family::Session, kFlagsNone, 0},
      {137, "StoreProfile", Family::Profiles, kFlagsNone, 0},
      {139, "ServerInfo", Family::Info, kAnswersWhileHolding, 0},
      {144, "LockProject", Family::Locks, kFlagsNone, 0},
      {145, "ReleaseLock", Family::Locks, kFlagsNone, 0},
      {146, "StoreDataFile", Family::DataFolder, kReplyWithoutSession, 0},
  };
  EXPECT_EQ(kStatusError, 96);
  ASSERT_EQ(std::size(pinned), kCommandRows.size());
  std::set<int> codes;
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kCommandRows.size(); ++i) {
    const CommandRow& row = kCommandRows[i];
    const Pinned& p = pinned[i];
    SCOPED_TRACE(p.name);
    EXPECT_EQ(row.code(), p.code);
    EXPECT_EQ(row.name, p.name);
    EXPECT_TRUE(row.family == p.family);
    EXPECT_EQ(row.flags, p.flags);
    EXPECT_EQ(row.otherStatus, p.otherStatus);
    EXPECT_TRUE(codes.insert(row.code()).second);
    EXPECT_TRUE(names.insert(row.name).second);
    EXPECT_EQ(FindCommandRow(row.code()), &row);
    EXPECT_EQ(FindCommandRow(row.name), &row);
    EXPECT_EQ(&RowOf(row.command), &row);
    EXPECT_EQ(NameOf(row.command), p.name);
  }
  for (int code = 0; code < 256; ++code) {
    const auto c = static_cast<std::uint8_t>(code);
    if (!codes.count(code)) {
      EXPECT_EQ(FindCommandRow(c), nullptr) << code;
    }
    // Only the store-file reply ends after its status byte.
    EXPECT_EQ(ReplyHasSession(c), code != 146) << code;
  }
  EXPECT_EQ(FindCommandRow(std::string_view("NoSuchCommand")), nullptr);
}

// Timers that never start: a lock stays tracked until 145.
class IdleScheduler : public Scheduler {
 public:
  TimerId ScheduleOnce(std::chrono::milliseconds, std::function<void()>) override { return 0; }
  void Cancel(TimerId) override {}
};

std::string Text(const std::string& text) {
  ByteStream s;
  WriteString(s, text);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

std::string I32(std::int32_t v) {
  ByteStream s;
  s.WriteI32(v);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

// The head of a profile file: block kind, block length, the user's record
// (names scrambled) and its CRC.
std::string ProfileImage(const std::string& wireName) {
  UserRecord r{};
  std::memcpy(r.data(), wireName.data(), wireName.size());
  ScrambleNames(r);
  ByteStream f;
  f.WriteU16(kRecordBlockKind);
  f.WriteU32(kRecordBlockLength);
  f.Write(r.data(), r.size());
  f.WriteU32(RecordCrc(r.data(), r.size()));
  return std::string(f.Bytes().begin(), f.Bytes().end());
}

// The server as the host assembles it: the protocol with the stores plugged
// in, on folders of their own, holding with a state code that is no command's.
class AssembledServerTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    state.stateCode = kStateUsersFolderMissing;
    stores = std::make_unique<ServerStores>(dir.MakeDir("users"), dir.MakeDir("data"), scheduler);
    stores->RegisterCommands(protocol->Commands());
  }

  IdleScheduler scheduler;
  std::unique_ptr<ServerStores> stores;
};

// The protocol answers the rows of the families Session and Info itself, the
// stores add the others; assembled, every row has its handler and no other
// code has one.
TEST_F(AssembledServerTest, EveryRowHasItsHandler) {
  ExchangeProtocol alone(config, state);
  for (const CommandRow& row : kCommandRows) {
    const bool builtIn = row.family == Family::Session || row.family == Family::Info;
    EXPECT_EQ(alone.Commands().Find(row.code()) != nullptr, builtIn) << row.name;
  }
  for (int code = 0; code < 256; ++code) {
    const auto c = static_cast<std::uint8_t>(code);
    EXPECT_EQ(protocol->Commands().Find(c) != nullptr, FindCommandRow(c) != nullptr) << code;
  }
}

// Every code from 0 to 255, serving and holding, through the real protocol
// and stores: the reply's status is what the code's row says. Serving, a row's
// command answers its own code, its row's other status or the error status,
// and a code without a row the error status. Holding, a row that answers while
// holding answers as it does serving; every other request, well-formed or
// not, known or not, gets the holding reply.
//
// The session string has two characters: the head takes 7 bytes, and a
// request without payload ends in one byte of padding, so that a command that
// reads anything at all finds its payload cut short.
TEST_F(AssembledServerTest, EveryCodeAnswersAsItsRowSays) {
  const std::string session = "k2";
  dir.Write("users/ALICE.str", ProfileImage("ALICE"));
  struct Case {
    const char* what;
    Command command;
    std::string payload;
    std::uint8_t served;  // the status while serving
  };
  const Case cases[] = {
      {"a client text opens a session", Command::OpenSession, I32(1) + I32(2) + Text(config.clientTexts[0]), 128},
      {"another text opens none", Command::OpenSession, I32(1) + I32(2) + Text("nobody-at-all"), kStatusNotAccepted},
      {"an identity cut short", Command::OpenSession, "", kStatusError},
      {"the data files listed", Command::ListDataFiles, "", 129},
      {"a missing data file comes back empty", Command::FetchDataFile, Text("NONE.INI"), 130},
      {"a data file's name cut short", Command::FetchDataFile, "", kStatusError},
      {"the profiles listed", Command::ListProfiles, "", 131},
      {"a stored profile", Command::FetchProfile, Text("ALICE"), 132},
      {"a missing profile", Command::FetchProfile, Text("NOBODY"), kStatusProfileNotFound},
      {"a profile's name cut short", Command::FetchProfile, "", kStatusError},
      {"an empty batch", Command::ApplyProfileBatch, I32(0), 133},
      {"a batch cut short", Command::ApplyProfileBatch, "", kStatusError},
      {"a database location", Command::SetDatabase, Text("D:\\db"), 134},
      {"a location cut short", Command::SetDatabase, "", kStatusError},
      {"a profile stored", Command::StoreProfile, ProfileImage("BOB"), 137},
      {"an image shorter than its record", Command::StoreProfile, "", kStatusError},
      {"the server information", Command::ServerInfo, I32(0), 139},
      {"the information's number cut short", Command::ServerInfo, "", kStatusError},
      {"a lock granted", Command::LockProject, Text("P") + Text("h") + Text("i") + I32(0), 144},
      {"a lock cut short", Command::LockProject, "", kStatusError},
      {"the tracked lock released", Command::ReleaseLock, Text("P") + Text("h"), 145},
      {"a release cut short", Command::ReleaseLock, "", kStatusError},
      {"a data file stored", Command::StoreDataFile, Text("NOTE.INI") + I32(2) + "ab", 146},
      {"a data file cut short", Command::StoreDataFile, "", kStatusError},
  };
  // The table shows each row's own code, and its other status where it has one.
  for (const CommandRow& row : kCommandRows) {
    SCOPED_TRACE(row.name);
    bool own = false, other = row.otherStatus == 0;
    for (const Case& c : cases) {
      if (c.command != row.command) continue;
      EXPECT_TRUE(c.served == row.code() || c.served == kStatusError ||
                  (row.otherStatus != 0 && c.served == row.otherStatus))
          << c.what;
      own = own || c.served == row.code();
      other = other || c.served == row.otherStatus;
    }
    EXPECT_TRUE(own && other);
  }

  struct Request {
    std::string what;
    std::uint8_t code;
    std::string payload;
    std::uint8_t served;
  };
  std::vector<Request> requests;
  for (int code = 0; code < 256; ++code) {
    const auto c = static_cast<std::uint8_t>(code);
    if (FindCommandRow(c)) {
      for (const Case& k : cases)
        if (Code(k.command) == c) requests.push_back({k.what, c, k.payload, k.served});
    } else {
      requests.push_back({"no row, no payload", c, "", kStatusError});
      requests.push_back({"no row, a payload", c, I32(1) + Text("x"), kStatusError});
    }
  }

  for (bool serving : {true, false}) {
    state.serving = serving;
    for (const Request& r : requests) {
      SCOPED_TRACE(std::string(serving ? "serving, " : "holding, ") + std::to_string(r.code) + ": " + r.what);
      const CommandRow* row = FindCommandRow(r.code);
      const bool answered = serving || (row && row->Has(kAnswersWhileHolding));
      const std::uint8_t expected = answered ? r.served : state.stateCode.load();
      Decoded d = Answer(Head(r.code, session) + r.payload, session, false);
      EXPECT_EQ(d.magic, kRequestMagic);
      EXPECT_EQ(d.status, expected);
      if (d.status != expected) continue;
      if (!ReplyHasSession(d.status)) {
        EXPECT_EQ(d.plainSize, 8u);  // magic, status, then the session layer's padding
        continue;
      }
      EXPECT_EQ(ReadString(d.rest), session);
      if (!answered) {
        EXPECT_EQ(ReadString(d.rest), "TAG");
        EXPECT_EQ(d.rest.ReadI32(), 7);
      }
      if (!answered || d.status == kStatusError) {
        EXPECT_TRUE(OnlyPadding(d.rest));
      }
    }
  }
}

}  // namespace
