#include "ProcessRequestTarget.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <utility>
#include <vector>
#include <string>

#include "common/Cp1251.h"
#include "server/core/Exchange.h"
#include "server/core/ExchangeProtocol.h"
#include "server/core/ExchangeSettings.h"
#include "server/core/ExchangeString.h"
#include "server/core/Scheduler.h"
#include "server/core/TStreamC.h"
#include "server/core/TStreamI.h"
#include "server/stores/ProfileRecord.h"
#include "server/stores/ServerStores.h"

using namespace nxr;
using namespace nxr::server;
namespace fs = std::filesystem;

namespace {

// Timers never fire while fuzzing; the lock table still tracks them.
class IdleScheduler : public Scheduler {
 public:
  TimerId ScheduleOnce(std::chrono::milliseconds, std::function<void()>) override { return ++next_; }
  void Cancel(TimerId) override {}

 private:
  TimerId next_ = 0;
};

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "ProcessRequest invariant broken: %s\n", why);
  std::abort();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A profile file as a client program writes it: record block (kind 1, length
// 128, record with scrambled names, CRC), then a body of its own.
std::string ProfileFile(const std::string& utf8Name, std::size_t bodySize) {
  UserRecord r{};
  const std::string name = Utf8ToCp1251(utf8Name);
  for (std::size_t i = 0; i < name.size() && i < kNameFieldSize; ++i) r[i] = static_cast<std::uint8_t>(name[i]);
  const std::string second = "Отдел";
  const std::string wire2 = Utf8ToCp1251(second);
  for (std::size_t i = 0; i < wire2.size(); ++i) r[kSecondFieldOffset + i] = static_cast<std::uint8_t>(wire2[i]);
  r[kThirdFieldOffset] = '7';
  ScrambleNames(r);
  std::string file = BuildRecordBlock(r);
  for (std::size_t i = 0; i < bodySize; ++i) file += static_cast<char>(i * 31 + 7);
  return file;
}

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

struct Snapshot {
  off_t size = -1;
  struct timespec mtime {};
  ino_t ino = 0;
  nlink_t links = 0;
  bool operator==(const Snapshot& o) const {
    return size == o.size && ino == o.ino && links == o.links && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Snapshot Stat(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_size, st.st_mtim, st.st_ino, st.st_nlink};
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// The installation a request meets: a users folder with the template, several
// profiles (one with a Cyrillic name) and the odd entries a real folder may
// hold (a sub-folder, symbolic links out of it, a dangling link, a link
// loop); a data folder with INI files in both letter cases, binary and empty
// files, a folder whose name matches the list, links and names that are not
// valid in the wire code page; a settings file; and, beside the served
// folders, files that no request may ever change or add to.
//
// The world is rebuilt (folders and every server object) every kRebuildEvery
// inputs, so that the files and project locks that inputs create do not pile
// up and slow every later listing down.
class World {
 public:
  static constexpr unsigned kRebuildEvery = 256;

  World() {
    const char* base = std::getenv("NXR_FUZZ_WORLD_DIR");
    root_ = fs::path(base && *base ? base : fs::temp_directory_path().string()) /
            ("nxr-fuzz-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    // The default settings file lives under the common data folder: a request
    // that makes the server fall back to it must stay inside the world.
    ::setenv("NXR_COMMON_DATA_DIR", (root_ / "common").c_str(), 1);
    withFifos_ = std::getenv("NXR_FUZZ_NO_FIFO") == nullptr;
    fs::create_directories(root_ / "outside" / "dir");
    fs::create_directories(root_ / "common");
    WriteFile(root_ / "outside" / "secret.ini", "[Secret]\r\nKey=outside the data folder\r\n");
    WriteFile(root_ / "outside" / "victim.str", ProfileFile("victim", 40));
    Build();
    outer_.SetKey(DefaultFixedKey());
  }

  ~World() {
    Teardown();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  ExchangeProtocol& Protocol() {
    if (++runs_ % kRebuildEvery == 0) {
      Teardown();
      Build();
    }
    return *protocol_;
  }

  const TStreamI& Outer() const { return outer_; }

  // Nothing outside the served folders appeared, vanished or changed. A
  // folder's modification time moves with every name added, removed or
  // renamed in it, so a few stat calls watch the folders around the served
  // ones without listing them. The settings folder changes by design when
  // the database location is stored (its file is replaced), so it is listed
  // after that command instead.
  void CheckBoundaries(bool settingsWritten) const {
    for (const auto& [path, snap] : watched_)
      if (!(Stat(path) == snap)) Fail(("something changed beside the served folders: " + path).c_str());
    if (settingsWritten) {
      static const std::set<std::string> kEtc = {"Lexorium.ini"};
      if (Names(root_ / "srv" / "etc") != kEtc) Fail("the settings folder gained or lost a file");
    }
  }

 private:
  void Build() {
    const fs::path srv = root_ / "srv", users = srv / "users", data = srv / "data", etc = srv / "etc";
    std::error_code ec;
    fs::remove_all(srv, ec);
    fs::create_directories(users);
    fs::create_directories(data);
    fs::create_directories(etc);
    WriteFile(etc / "Lexorium.ini", "[TCP]\r\nPORT=31560\r\n[DB]\r\nDBFILE=*\r\n");

    WriteFile(users / "EmptyUser.str", ProfileFile("", 300));
    WriteFile(users / "alice.str", ProfileFile("alice", 64));
    WriteFile(users / "OPERATOR.str", ProfileFile("OPERATOR", 0));
    WriteFile(users / "Иван.str", ProfileFile("Иван", 1000));
    WriteFile(users / "short.str", ProfileFile("short", 0).substr(0, 134));
    fs::create_directories(users / "folder.str");
    fs::create_symlink(root_ / "outside" / "victim.str", users / "link.str");
    fs::create_symlink(root_ / "outside" / "dir", users / "dirlink.str");
    fs::create_symlink(root_ / "outside" / "missing.str", users / "dangling.str");
    fs::create_symlink("loop.str", users / "loop.str");

    WriteFile(data / "A.INI", "[Main]\r\nValue=1\r\n");
    WriteFile(data / "b.ini", "[main]\r\nvalue=2\r\n");
    WriteFile(data / "Справка.ini", Utf8ToCp1251("[Раздел]\r\nКлюч=Значение\r\n"));
    WriteFile(data / "data.bin", Pattern(4096, 3));
    WriteFile(data / "empty.dat", "");
    WriteFile(data / std::string("bad\xff\xfe.ini"), "not UTF-8 in its name");
    WriteFile(data / "日本.ini", "no Windows-1251 form of its name");
    fs::create_directories(data / "SUB.INI");
    fs::create_symlink(root_ / "outside" / "secret.ini", data / "link.ini");
    fs::create_symlink(root_ / "outside" / "dir", data / "dir.ini");
    fs::create_symlink(root_ / "outside" / "missing.ini", data / "dangling.ini");
    fs::create_symlink("loop.ini", data / "loop.ini");
    if (withFifos_) {
      // A request must never wait on a file nobody writes to.
      ::mkfifo((data / "pipe.ini").c_str(), 0666);
      ::mkfifo((users / "pipe.str").c_str(), 0666);
    }

    config_ = ServerConfiguration{};
    config_.usersFolder = users.string() + "/";
    config_.dataFolder = data.string() + "/";
    config_.settingsFile = (etc / "Lexorium.ini").string();
    config_.databaseLocation = "*";
    config_.computerName = "fuzz";
    config_.fixedKey = DefaultFixedKey();
    for (int i = 0; i < 3; ++i) config_.clientTexts[i] = DefaultClientText(i);
    state_ = std::make_unique<ServerState>();
    state_->serving = true;
    state_->runState = kRunServing;
    state_->port = 31560;
    state_->addressText = "31560, 127.0.0.1, fuzz";
    protocol_ = std::make_unique<ExchangeProtocol>(config_, *state_);
    scheduler_ = std::make_unique<IdleScheduler>();
    stores_ = std::make_unique<ServerStores>(config_.usersFolder, config_.dataFolder, *scheduler_);
    stores_->RegisterCommands(protocol_->Commands());

    watched_.clear();
    for (const fs::path& p : {root_, root_ / "srv", root_ / "common", root_ / "outside", root_ / "outside" / "dir",
                              root_ / "outside" / "secret.ini", root_ / "outside" / "victim.str"})
      watched_.emplace_back(p.string(), Stat(p));
  }

  void Teardown() {
    stores_.reset();
    scheduler_.reset();
    protocol_.reset();
    state_.reset();
  }

  fs::path root_;
  bool withFifos_ = true;
  std::vector<std::pair<std::string, Snapshot>> watched_;
  unsigned runs_ = 0;
  ServerConfiguration config_;
  std::unique_ptr<ServerState> state_;
  std::unique_ptr<ExchangeProtocol> protocol_;
  std::unique_ptr<IdleScheduler> scheduler_;
  std::unique_ptr<ServerStores> stores_;
  TStreamI outer_;
};

struct RequestHead {
  std::uint16_t magic = 0;
  std::uint8_t command = 0;
  std::string session = kDefaultSession;
  bool complete = false;
};

// The head as the server reads it from the deciphered body (input and padding).
RequestHead ReadRequestHead(const std::vector<std::uint8_t>& plain) {
  RequestHead h;
  ByteStream s{std::vector<std::uint8_t>(plain)};
  try {
    h.magic = s.ReadU16();
    h.command = s.ReadU8();
    h.session = ReadString(s);
    h.complete = true;
  } catch (const StreamError&) {
    h.session = kDefaultSession;
  }
  return h;
}

bool StatusAllowed(const RequestHead& h, std::uint8_t status) {
  if (status == kStatusError) return true;
  if (!h.complete || h.magic != kRequestMagic) return false;
  switch (h.command) {
    case 128: return status == 128 || status == kStatusNotAccepted;
    case 132: return status == 132 || status == 135;
    case 129: case 130: case 131: case 133: case 134: case 137: case 139:
    case 144: case 145: case 146:
      return status == h.command;
    default: return false;
  }
}

// Takes both cipher layers off the reply and checks its head against the request.
void CheckReply(const World& world, const RequestHead& h, ByteStream& reply) {
  if (reply.Size() < 16 || reply.Size() % 8 != 0) Fail("reply is not whole blocks of at least two");
  world.Outer().Decode(reply);
  for (std::size_t i = reply.Size() - 8; i < reply.Size(); ++i)
    if (reply.Data()[i] != 0) Fail("the request layer's padding block is not zero");
  reply.Resize(reply.Size() - 8);
  TStreamC inner;
  inner.SetKey(InnerSessionKey(h.session));
  inner.Decode(reply);
  if (reply.Data()[reply.Size() - 1] != 0) Fail("the session layer's padding is not zero");
  reply.Seek(0);
  const std::uint16_t magic = reply.ReadU16();
  const std::uint8_t status = reply.ReadU8();
  if (magic != h.magic) Fail("reply magic differs from the request's");
  if (!StatusAllowed(h, status)) Fail("status byte not allowed for this command");
  if (status == 146) {
    // Magic and status alone, then the session layer's 5 bytes of padding.
    if (reply.Size() != 8) Fail("the store-file reply is more than its head");
    return;
  }
  std::string session;
  try {
    session = ReadString(reply);
  } catch (const StreamError&) {
    Fail("reply ends inside its session string");
  }
  if (session != h.session) Fail("reply session string differs from the request's");
}

}  // namespace

void ProcessOneRequest(const std::uint8_t* data, std::size_t size) {
  static World world;
  ExchangeProtocol& protocol = world.Protocol();
  ByteStream body(std::vector<std::uint8_t>(data, data + size));
  RequestHead head;
  if (size) {
    world.Outer().Encode(body);  // adds the 1 to 8 zero bytes the server deciphers too
    std::vector<std::uint8_t> plain(data, data + size);
    plain.resize(body.Size(), 0);
    head = ReadRequestHead(plain);
  }
  protocol.ProcessRequest(body);
  if (size == 0) {
    if (body.Size() != 0) Fail("an empty request got a reply body");
  } else {
    CheckReply(world, head, body);
  }
  world.CheckBoundaries(head.complete && head.command == 134);
}
