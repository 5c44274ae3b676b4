// Both server programs as real processes over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "ServerFixture.h"
#include "common/Cp1251.h"
#include "platform/ProfileFile.h"
#include "server/core/ExchangeSettings.h"
#include "server/stores/ProfileRecord.h"

using namespace nxr;
using namespace nxr::test;

namespace {

// A raw loopback connection for the frames a proper client would not send.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  void Send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
  // For connections the server may already have closed.
  void TrySend(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the server closes (or the time-out).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

std::string Frame(std::int32_t len) {
  std::uint32_t n = htonl(static_cast<std::uint32_t>(len));
  return std::string(reinterpret_cast<const char*>(&n), 4);
}

TEST_F(ServerFixture, ServiceHoldsUntilStartedThenPausesAndContinues) {
  auto svc = Start(NXR_SVCLEXORA, {"--no-autostart"});
  ASSERT_TRUE(WaitReady(*svc, 0, false)) << svc->Log();

  ServerInfo held = Info();
  EXPECT_EQ(held.runState, 0);
  EXPECT_EQ(held.stateCode, 89);
  EXPECT_EQ(held.port, port);
  EXPECT_EQ(held.address, std::to_string(port) + ", " + held.ip + ", localhost");

  // Holding: every other command is answered with the state code.
  ByteStream none;
  EXPECT_EQ(Client().Call(131, none).status, 89);

  svc->Signal(SIGUSR2);
  ASSERT_TRUE(WaitFor([](const ServerInfo& i) { return i.runState == 1; }));
  ByteStream open;
  open.WriteI32(0);
  open.WriteI32(0);
  client::PutString(open, server::DefaultClientText(0));
  EXPECT_EQ(Client().Call(128, open).status, 128);

  svc->Signal(SIGUSR1);
  ASSERT_TRUE(WaitFor([](const ServerInfo& i) { return i.runState == 2; }));
  EXPECT_EQ(Info().stateCode, 89);
  EXPECT_EQ(Client().Call(128, open).status, 89);

  svc->Signal(SIGUSR2);
  ASSERT_TRUE(WaitFor([](const ServerInfo& i) { return i.runState == 1; }));
  EXPECT_EQ(Client().Call(128, open).status, 128);

  // A system shutdown pauses; the server stays until it is continued or stopped.
  svc->Signal(SIGPWR);
  ASSERT_TRUE(WaitFor([](const ServerInfo& i) { return i.runState == 2; }));
  svc->Signal(SIGUSR2);
  ASSERT_TRUE(WaitFor([](const ServerInfo& i) { return i.runState == 1; }));

  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(), 0) << svc->Log();
}

TEST_F(ServerFixture, PauseForgetsTheStartUpStateCode) {
  std::filesystem::remove_all(dir / "users");
  auto svc = Start(NXR_SVCLEXORA, {"--no-autostart"});
  ASSERT_TRUE(WaitReady(*svc, 0, false)) << svc->Log();
  EXPECT_EQ(Info().stateCode, 138);
  ByteStream none;
  EXPECT_EQ(Client().Call(131, none).status, 138);
  svc->Signal(SIGUSR2);
  ASSERT_TRUE(WaitFor([](const ServerInfo& i) { return i.runState == 1; }));
  svc->Signal(SIGUSR1);
  ASSERT_TRUE(WaitFor([](const ServerInfo& i) { return i.runState == 2; }));
  EXPECT_EQ(Info().stateCode, 89);
}

// The folders served to every client are the server's own: a link in their
// place is moved aside (the folder it led to is never served), and one that
// others may write loses that right, before anything is served.
TEST_F(ServerFixture, ServedFoldersAreTheServersOwn) {
  const std::string elsewhere = dir.MakeDir("elsewhere");
  dir.Write("elsewhere/Shared.ini", "not to be served");
  std::filesystem::remove_all(dir / "data");
  std::filesystem::create_directory_symlink(elsewhere, dir / "data");
  ASSERT_EQ(::chmod((dir / "users").c_str(), 0777), 0);

  auto svc = Start(NXR_SVCLEXORA, {"--no-autostart"});
  ASSERT_TRUE(WaitReady(*svc, 0, false)) << svc->Log();
  EXPECT_EQ(Info().stateCode, 89);
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "data"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data/Shared.ini"));
  EXPECT_EQ(dir.Read("elsewhere/Shared.ini"), "not to be served");
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    if (e.path().filename().string().rfind("data.refused-", 0) == 0) ++aside;
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(std::filesystem::status(dir / "users").permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(), 0) << svc->Log();
  EXPECT_NE(svc->Log().find("moved aside"), std::string::npos) << svc->Log();
}

TEST_F(ServerFixture, TakenPortMovesBothProgramsToTheNextOne) {
  // Another program holds the configured port.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  auto app = Start(NXR_APPLEXORA);
  // The server takes the next port it can open; find where it answers.
  int actual = 0;
  for (int i = 0; i < 500 && !actual; ++i) {
    for (int p = port + 1; p <= port + 3 && !actual; ++p) {
      try {
        Info(p);
        actual = p;
      } catch (const std::exception&) {
      }
    }
    if (!actual) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(actual, 0) << app->Log();
  // The port answers from the moment it opens; serving follows a moment later.
  ServerInfo info = Info(actual);
  for (int i = 0; i < 500 && info.runState != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    info = Info(actual);
  }
  EXPECT_EQ(info.port, actual);
  EXPECT_EQ(info.runState, 1);

  // The port query through the instance endpoint of this session.
  auto query = Start(NXR_LEXORA_CLIENT, {"local-port"});
  EXPECT_EQ(query->Wait(), 0);
  EXPECT_NE(query->Log().find(std::to_string(actual)), std::string::npos) << query->Log();

  // One instance per session: a second start ends at once, "exit" ends both.
  auto second = Start(NXR_APPLEXORA);
  EXPECT_EQ(second->Wait(), 0);
  auto exiting = Start(NXR_APPLEXORA, {"EXIT"});
  EXPECT_EQ(exiting->Wait(), 0);
  EXPECT_EQ(app->Wait(), 0) << app->Log();
  ::close(blocker);

  // With nothing running, "exit" ends at once and leaves nothing behind.
  auto alone = Start(NXR_APPLEXORA, {"exit"});
  EXPECT_EQ(alone->Wait(), 0);
  auto none = Start(NXR_LEXORA_CLIENT, {"local-port"});
  EXPECT_EQ(none->Wait(), 1);
}

TEST_F(ServerFixture, FramesAtTheEdges) {
  auto app = Start(NXR_APPLEXORA);
  ASSERT_TRUE(WaitReady(*app)) << app->Log();

  {  // A zero-length frame gets a zero-length reply, then the server closes.
    RawConnection c(port);
    c.Send(Frame(0));
    EXPECT_EQ(c.ReadAll(), Frame(0));
  }
  for (std::int32_t bad : {-1, -100, 0x7FFFFFFF}) {  // never read: closed without a reply
    RawConnection c(port);
    c.Send(Frame(bad) + "xxxxxxxx");
    EXPECT_EQ(c.ReadAll(), "") << bad;
  }
  {  // A body that is not a request still gets an enciphered error reply.
    RawConnection c(port);
    c.Send(Frame(8) + std::string(8, 'z'));
    std::string reply = c.ReadAll();
    // The error reply (9 bytes with the session "K4T7") under both layers: 24 bytes.
    EXPECT_EQ(reply.size(), 4u + 24u);
  }
  {  // A second request on the same connection is never answered.
    RawConnection c(port);
    c.Send(Frame(0) + Frame(0));
    EXPECT_EQ(c.ReadAll(), Frame(0));
  }
  EXPECT_EQ(Info().runState, 1);  // unharmed
}

TEST_F(ServerFixture, IdleClientsBlockNobodyAndConcurrentClientsAreAllAnswered) {
  auto app = Start(NXR_APPLEXORA);
  ASSERT_TRUE(WaitReady(*app)) << app->Log();

  RawConnection silent(port);        // connects and sends nothing
  RawConnection halfway(port);       // announces 100 bytes, sends 3
  halfway.Send(Frame(100) + "abc");

  std::vector<std::future<int>> replies;
  for (int i = 0; i < 16; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      client::ExchangeClient c = Client(0, "client-" + std::to_string(i));
      ByteStream p;
      p.WriteI32(0);
      int ok = 0;
      for (int k = 0; k < 10; ++k) {
        client::Reply r = c.Call(139, p);
        ok += r.status == 139 && r.session == "client-" + std::to_string(i);
      }
      return ok;
    }));
  }
  for (auto& f : replies) EXPECT_EQ(f.get(), 10);
}

TEST_F(ServerFixture, SetDatabaseThenOpenReportsIt) {
  auto app = Start(NXR_APPLEXORA);
  ASSERT_TRUE(WaitReady(*app)) << app->Log();
  auto set = Start(NXR_LEXORA_CLIENT, {"-p", std::to_string(port), "set-db", "\\\\srv\\База"});
  EXPECT_EQ(set->Wait(), 0) << set->Log();
  auto open = Start(NXR_LEXORA_CLIENT, {"-p", std::to_string(port), "open"});
  EXPECT_EQ(open->Wait(), 0) << open->Log();
  EXPECT_NE(open->Log().find("\\\\srv\\База"), std::string::npos) << open->Log();
  auto refused = Start(NXR_LEXORA_CLIENT, {"-p", std::to_string(port), "open", "WRONGTEXT1"});
  EXPECT_EQ(refused->Wait(), 1);
  auto unreachable = Start(NXR_LEXORA_CLIENT, {"-p", std::to_string(FreePort()), "-t", "2000", "info"});
  EXPECT_EQ(unreachable->Wait(), 1);
  EXPECT_NE(unreachable->Log().find("cannot connect"), std::string::npos) << unreachable->Log();
}

// Anyone with the key may set the database location every client is told,
// unless [Security] AllowSetDatabaseFrom lists who may. A sender not listed,
// and a location with a control character, get the error reply; the file
// keeps its value and the server goes on. Every change and every refusal is
// logged with the sender's address (this test's client: 127.0.0.1).
TEST_F(ServerFixture, SetDatabaseOnlyFromListedSendersAndWithoutControlCharacters) {
  struct Case {
    const char* what;
    std::string security;  // the [Security] section, if any
    std::string location;  // UTF-8, as given to lexora-client
    bool set;
    std::string logged;
  };
  const std::string allowed = "[Security]\r\nAllowSetDatabaseFrom=10.0.0.5, 127.0.0.1\r\n";
  const Case cases[] = {
      {"no list: everyone", "", "\\\\srv\\База", true,
       "was set by 127.0.0.1: \"\\\\old\\db\" -> \"\\\\srv\\База\""},
      {"blank list: everyone", "[Security]\r\nAllowSetDatabaseFrom= \r\n", "D:\\db", true, "was set by 127.0.0.1"},
      {"listed", allowed, "D:\\db", true, "was set by 127.0.0.1"},
      {"not listed", "[Security]\r\nAllowSetDatabaseFrom=10.0.0.5;10.0.0.6\r\n", "D:\\db", false,
       "is not set for 127.0.0.1: the address is not listed in [Security] AllowSetDatabaseFrom"},
      {"a list of no addresses lets nobody in", "[Security]\r\nAllowSetDatabaseFrom=localhost\r\n", "D:\\db", false,
       "is not set for 127.0.0.1"},
      {"line feed", allowed, "D:\\db\n[Exchange]", false, "\"D:\\db\\x0A[Exchange]\" holds a control character"},
      {"carriage return", allowed, "D:\\db\r", false, "\\x0D\" holds a control character"},
      {"tab", allowed, "D:\\d\tb", false, "\\x09"},
      {"DEL", allowed, "D:\\db\x7f", false, "\\x7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteSettings(port, "[DB]\r\nDBFILE=\\\\old\\db\r\n" + c.security);
    auto svc = Start(NXR_SVCLEXORA);
    ASSERT_TRUE(WaitReady(*svc)) << svc->Log();
    auto set = Start(NXR_LEXORA_CLIENT, {"-p", std::to_string(port), "set-db", c.location});
    EXPECT_EQ(set->Wait(), c.set ? 0 : 1) << set->Log();
    if (!c.set) {
      EXPECT_NE(set->Log().find("status 96"), std::string::npos) << set->Log();
    }
    // The server goes on, and tells every client what the file holds.
    auto open = Start(NXR_LEXORA_CLIENT, {"-p", std::to_string(port), "open"});
    EXPECT_EQ(open->Wait(), 0) << open->Log();
    EXPECT_NE(open->Log().find(c.set ? c.location : std::string("\\\\old\\db")), std::string::npos) << open->Log();
    EXPECT_EQ(platform::ReadProfileString(dir / "etc/Lexorium.ini", "DB", "DBFILE"),
              c.set ? Utf8ToCp1251(c.location) : std::string("\\\\old\\db"));
    EXPECT_EQ(platform::ReadProfileString(dir / "etc/Lexorium.ini", "Exchange", "Key"), std::nullopt);
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(), 0);
    EXPECT_NE(svc->Log().find(c.logged), std::string::npos) << svc->Log();
  }
}

// A held folder that is renamed and replaced by a link after the start: the
// stores never read, list or write through the link (they work in the folder
// they hold, or fail).
TEST_F(ServerFixture, StoresNeverFollowALinkPutInPlaceOfAHeldFolder) {
  namespace fs = std::filesystem;
  const std::string elsewhere = dir.MakeDir("elsewhere");
  dir.Write("elsewhere/Secret.ini", "SECRET-DATA");
  server::UserRecord victim{};
  const std::string victimName = "victim";
  std::copy(victimName.begin(), victimName.end(), victim.begin());
  server::ScrambleNames(victim);
  dir.Write("elsewhere/victim.str", server::BuildRecordBlock(victim) + "SECRET-PROFILE");
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(elsewhere)) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> before = listing();

  auto svc = Start(NXR_SVCLEXORA);
  ASSERT_TRUE(WaitReady(*svc)) << svc->Log();
  for (const char* folder : {"data", "users"}) {
    fs::rename(dir / folder, dir / (std::string(folder) + ".moved"));
    fs::create_directory_symlink(elsewhere, dir / folder);
  }

  auto reply = [this](std::uint8_t command, const ByteStream& p) {
    client::ExchangeClient c = Client();
    client::Reply r = c.Call(command, p, command != 146);
    return std::make_pair(r.status, std::string(reinterpret_cast<const char*>(r.body.Data()), r.body.Size()));
  };
  ByteStream none;
  ByteStream fetchData;
  client::PutString(fetchData, "Secret.ini");
  ByteStream storeData;
  client::PutString(storeData, "Planted.ini");
  storeData.WriteI32(7);
  storeData.Write(std::string("planted"));
  ByteStream fetchProfile;
  client::PutString(fetchProfile, "victim");
  server::UserRecord planted{};
  const std::string plantedName = "planted";
  std::copy(plantedName.begin(), plantedName.end(), planted.begin());
  server::ScrambleNames(planted);
  ByteStream storeProfile;
  storeProfile.Write(server::BuildRecordBlock(planted) + "BODY");

  struct Case {
    const char* what;
    std::uint8_t command;
    const ByteStream& payload;
  } cases[] = {{"129 list", 129, none},          {"130 fetch", 130, fetchData},
               {"146 store", 146, storeData},    {"131 list", 131, none},
               {"132 fetch", 132, fetchProfile}, {"137 store", 137, storeProfile}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [status, body] = reply(c.command, c.payload);
    EXPECT_EQ(body.find("Secret.ini"), std::string::npos);
    EXPECT_EQ(body.find("SECRET"), std::string::npos);
    EXPECT_EQ(listing(), before);
  }
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(), 0) << svc->Log();
}

// A settings file that others may write is not read: the server runs on the
// defaults (the configured port, bind address and client texts are not
// taken), says why, and reports state code 143.
TEST_F(ServerFixture, SettingsFileOthersMayWriteIsIgnored) {
  WriteSettings(port, "[Exchange]\r\nClientText1=PLANTED-01\r\n");
  ASSERT_EQ(::chmod((dir / "etc/Lexorium.ini").c_str(), 0646), 0);
  const std::string planted = dir.Read("etc/Lexorium.ini");
  auto app = Start(NXR_APPLEXORA);
  // On the defaults it listens on 31560 or the next free port: this session's instance tells which.
  int actual = 0;
  for (int i = 0; i < 500 && !actual; ++i) {
    auto query = Start(NXR_LEXORA_CLIENT, {"local-port"});
    if (query->Wait() == 0) actual = std::atoi(query->Log().c_str());
    if (!actual) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(actual, 31560) << app->Log();
  ASSERT_TRUE(WaitReady(*app, actual)) << app->Log();
  EXPECT_EQ(Info(actual).stateCode, 143);
  auto planted1 = Start(NXR_LEXORA_CLIENT, {"-p", std::to_string(actual), "open", "PLANTED-01"});
  EXPECT_EQ(planted1->Wait(), 1) << planted1->Log();
  auto builtIn = Start(NXR_LEXORA_CLIENT, {"-p", std::to_string(actual), "open"});
  EXPECT_EQ(builtIn->Wait(), 0) << builtIn->Log();
  // Nothing is written to it either.
  auto set = Start(NXR_LEXORA_CLIENT, {"-p", std::to_string(actual), "set-db", "D:\\db"});
  EXPECT_EQ(set->Wait(), 1) << set->Log();
  EXPECT_EQ(dir.Read("etc/Lexorium.ini"), planted);
  auto exiting = Start(NXR_APPLEXORA, {"exit"});
  EXPECT_EQ(exiting->Wait(), 0);
  EXPECT_EQ(app->Wait(), 0);
  EXPECT_NE(app->Log().find("is ignored, every setting takes its default, state code 143: " + (dir / "etc/Lexorium.ini") +
                            " may be written by others (mode 0646)"),
            std::string::npos)
      << app->Log();
}

TEST_F(ServerFixture, ServiceInstallWritesAndRemovesTheUnit) {
  auto install = Start(NXR_SVCLEXORA, {"/install", "-SILENT"});
  EXPECT_EQ(install->Wait(), 0) << install->Log();
  EXPECT_TRUE(std::filesystem::exists(dir / "systemd/NXLexoraServiceUA.service"));
  auto uninstall = Start(NXR_SVCLEXORA, {"-UNINSTALL", "-SILENT"});
  EXPECT_EQ(uninstall->Wait(), 0) << uninstall->Log();
  EXPECT_FALSE(std::filesystem::exists(dir / "systemd/NXLexoraServiceUA.service"));
}

}  // namespace

// With few descriptors the server first takes what the hard limit allows,
// then holds no more connections than its descriptors can carry: a crowd of
// half-sent requests never stops it answering (accepting must not spin on
// "too many open files").
TEST_F(ServerFixture, FewDescriptorsStillLeaveTheServerAnswering) {
  using namespace std::chrono_literals;
  // Server information within the time given, trying again while connections are refused.
  auto Answers = [this](std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    do {
      try {
        ByteStream p;
        p.WriteI32(0);
        if (Client().Call(139, p).status == 139) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  };
  struct Case {
    const char* limits;
    bool clamped;
  };
  for (const Case& k : {Case{"ulimit -Sn 64", false}, Case{"ulimit -n 64", true}}) {
    SCOPED_TRACE(k.limits);
    auto svc = Start("/bin/sh", {"-c", std::string(k.limits) + " && exec \"$0\"", NXR_SVCLEXORA});
    ASSERT_TRUE(WaitReady(*svc)) << svc->Log();
    // The start-up facts may follow the first answer by a moment.
    for (int i = 0; i < 200 && svc->Log().find("state code") == std::string::npos; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(svc->Log().find("at most 32 connections") != std::string::npos, k.clamped) << svc->Log();
    {
      std::vector<std::unique_ptr<RawConnection>> crowd;
      for (int i = 0; i < 80; ++i) {
        crowd.push_back(std::make_unique<RawConnection>(port));
        crowd.back()->TrySend(Frame(100) + "a");
      }
      if (!k.clamped) {
        EXPECT_TRUE(Answers(20000ms));
      }
    }
    // Once the crowd has gone, every client is answered again.
    EXPECT_TRUE(Answers(20000ms));
    svc->Signal(SIGTERM);
    EXPECT_EQ(svc->Wait(), 0);
  }
}
