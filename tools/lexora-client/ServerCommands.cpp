// info, open, set-db, raw, bench, local-port.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/Cp1251.h"
#include "common/TSharedMem.h"
#include "platform/InstanceWindow.h"
#include "server/core/ExchangeProtocol.h"
#include "server/core/ExchangeSettings.h"
#include "tools/lexora-client/ClientCommands.h"

namespace nxr::client {
namespace {

using server::Command;

// Writes two lowercase hex digits per byte, with a space between bytes and a line break after
// every 32nd. For example, 33 bytes give a full line of 32 pairs and then a line with one pair,
// and no trailing space.
std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
    if (i % 32 == 31) s += '\n';
    else if (i + 1 < n) s += ' ';
  }
  return s;
}

// Whitespace anywhere is ignored, so "0a 1B" and "0a1b" both give two bytes. An odd digit count,
// or a pair strtol cannot read to its end, fails. Empty text succeeds with an empty out.
bool ParseHex(const std::string& text, std::string& out) {
  std::string t;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) t += c;
  if (t.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < t.size(); i += 2) {
    char* end = nullptr;
    std::string byte = t.substr(i, 2);
    long v = std::strtol(byte.c_str(), &end, 16);
    if (*end) return false;
    out += static_cast<char>(v);
  }
  return true;
}

// Reads the reply fields in their wire order. Unprinted fields must still be consumed, so the
// three strings after the address are read and dropped to reach the port.
int Info(const ClientOptions& o) {
  ExchangeClient c(o);
  ByteStream p;
  p.WriteI32(0);
  Reply r = c.Call(Command::ServerInfo, p);
  ExpectStatus(r, Command::ServerInfo);
  ByteStream& b = r.body;
  std::string tag = GetString(b), identity = GetString(b), address = GetString(b);
  for (int i = 0; i < 3; ++i) GetString(b);
  std::int32_t port = b.ReadI32();
  // The ip string is printed as received, without the Windows-1251 conversion the other text
  // fields get.
  std::string computer = GetString(b), ip = GetString(b);
  std::int32_t site = b.ReadI32(), run = b.ReadI32();
  int code = b.ReadU8();
  std::int32_t stop = b.ReadI32(), count = b.ReadI32();
  std::printf("server tag:      %s\nidentity:        %s\naddress:         %s\nport:            %d\n"
              "computer:        %s\nip address:      %s\nsite number:     %d\nrun state:       %d\n"
              "state code:      %d\nstop flag:       %d\nconfigured count: %d\n",
              Show(tag).c_str(), Show(identity).c_str(), Show(address).c_str(), port,
              Show(computer).c_str(), ip.c_str(), site, run, code, stop, count);
  return 0;
}

// An empty argument sends the built-in default identity text; any other text is converted from
// UTF-8 to Windows-1251 first.
int Open(const ClientOptions& o, const std::string& textUtf8) {
  ExchangeClient c(o);
  ByteStream p;
  p.WriteI32(0);
  p.WriteI32(0);
  PutString(p, textUtf8.empty() ? server::DefaultClientText(0) : Utf8ToCp1251(textUtf8));
  Reply r = c.Call(Command::OpenSession, p);
  // The not-accepted status is let through so its partial reply can still be printed. Every other
  // status except success goes to ExpectStatus, which throws.
  if (r.status != server::Code(Command::OpenSession) && r.status != server::kStatusNotAccepted)
    ExpectStatus(r, Command::OpenSession);
  ByteStream& b = r.body;
  std::string tag = GetString(b);
  std::int32_t site = b.ReadI32();
  std::string identity = GetString(b);
  std::printf("server tag:   %s\nsite number:  %d\nidentity:     %s\n", Show(tag).c_str(), site,
              Show(identity).c_str());
  // Only the three fields above are read for a not-accepted reply before returning 1.
  if (r.status == server::kStatusNotAccepted) {
    std::fprintf(stderr, "lexora-client: the server did not accept the identity text (status %d)\n",
                 server::kStatusNotAccepted);
    return 1;
  }
  std::int32_t count = b.ReadI32(), v1 = b.ReadI32(), v2 = b.ReadI32();
  unsigned flags = b.ReadU16();
  std::string db = GetString(b);
  // The block has a fixed width; what follows it is the padding of the
  // session layer, not part of the block.
  if (b.Remaining() < server::kConnectBlockSize)
    throw ClientError("the reply ends inside the connect block (" + std::to_string(b.Remaining()) +
                      " of " + std::to_string(server::kConnectBlockSize) + " bytes)");
  std::string block = b.ReadBytes(server::kConnectBlockSize);
  std::printf("count:        %d\nvalues:       %d %d\nflags:        %u\ndatabase:     %s\n"
              "connect block: %zu bytes\n",
              count, v1, v2, flags, Show(db).c_str(), block.size());
  return 0;
}

int SetDb(const ClientOptions& o, const std::string& locationUtf8) {
  ExchangeClient c(o);
  ByteStream p;
  PutString(p, Utf8ToCp1251(locationUtf8));
  ExpectStatus(c.Call(Command::SetDatabase, p), Command::SetDatabase);
  std::printf("database location set to %s\n", locationUtf8.c_str());
  return 0;
}

int Raw(const ClientOptions& o, int command, const std::string& payloadHex, bool noSession) {
  // The code must fit the single command byte of the request head.
  if (command < 0 || command > 255) throw ClientError("the command code must be 0 to 255");
  std::string bytes;
  if (!ParseHex(payloadHex, bytes)) throw ClientError("the payload must be hexadecimal bytes");
  ExchangeClient c(o);
  ByteStream p;
  p.Write(bytes);
  // --no-session-reply stops the reply's session string from being read, unless the status itself
  // calls for one.
  Reply r = c.Call(static_cast<std::uint8_t>(command), p, !noSession);
  std::printf("magic %04x, status %d, session \"%s\", %zu payload bytes\n", r.magic, r.status,
              Show(r.session).c_str(), r.body.Remaining());
  if (r.body.Remaining())
    std::printf("%s\n", Hex(r.body.Data() + r.body.Position(), r.body.Remaining()).c_str());
  // Only the error status fails; any other status, holding states included, exits 0.
  return r.status == server::kStatusError ? 1 : 0;
}

// Each thread owns its client and sends ServerInfo back to back until stop is set. Latencies in
// microseconds are kept per thread and merged under the mutex once at the end, so the loop never
// takes the lock.
int Bench(const ClientOptions& o, int clients, double seconds) {
  if (clients < 1 || seconds <= 0) throw ClientError("bench needs at least one client and a positive time");
  using clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::mutex m;
  std::vector<double> latencies;
  std::vector<std::thread> threads;
  const auto start = clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      ExchangeClient c(o);
      ByteStream p;
      p.WriteI32(0);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = clock::now();
        try {
          Reply r = c.Call(Command::ServerInfo, p);
          // A wrong status counts as a failure but its latency is still recorded; a thrown error
          // is counted and records no latency.
          if (r.status != server::Code(Command::ServerInfo)) ++failures;
        } catch (const ClientError&) {
          ++failures;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
      }
      std::lock_guard<std::mutex> lock(m);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  // Threads check stop only between exchanges, so each finishes its current call, up to the
  // timeout, before join returns. elapsed includes that tail.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  // The percentile index is floor(q·n), clamped to the last entry; with 10 samples, p50 is entry 5
  // and p99 entry 9.
  auto pct = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))];
  };
  std::printf("clients %d, seconds %.1f, exchanges %zu, failures %ld\n", clients, elapsed,
              latencies.size(), failures.load());
  std::printf("exchanges/s %.0f\nlatency us: p50 %.0f  p90 %.0f  p99 %.0f  max %.0f\n",
              latencies.size() / elapsed, pct(0.50), pct(0.90), pct(0.99),
              latencies.empty() ? 0.0 : latencies.back());
  // A single failure among any number of successes makes the exit code 1.
  return failures.load() == 0 ? 0 : 1;
}

// Looks up the server program's window in this session by name and prints the integer returned for
// the message.
int LocalPort() {
  const platform::WindowHandle w = GetRunningInstanceWindow("CRVNA_VER1_SERVER");
  if (!w) {
    std::fprintf(stderr, "lexora-client: no server program runs in this session\n");
    return 1;
  }
  std::printf("%d\n", platform::SendInstanceMessage(w, 1209, 0, 0));
  return 0;
}

}  // namespace

std::string Show(const std::string& wireText) { return Cp1251ToUtf8(wireText); }

void ExpectStatus(const Reply& reply, Command expected) {
  // Success means the status equals the command's own code.
  if (reply.status == server::Code(expected)) return;
  if (reply.status == server::kStatusError)
    throw ClientError("the server answered with the error reply (status " + std::to_string(server::kStatusError) +
                      ")");
  // The state codes: kStateSound and those from kStateDataFolderMissing up.
  const bool holding = reply.status == server::kStateSound || reply.status >= server::kStateDataFolderMissing;
  throw ClientError("the server answered status " + std::to_string(reply.status) +
                    (holding ? " (it is holding: not serving, state code " + std::to_string(reply.status) + ")"
                             : ""));
}

std::string WithCode(const std::string& description, Command command) {
  return description + " (command " + std::to_string(server::Code(command)) + ")";
}

void CommandSet::AddServerCommands(CLI::App& app) {
  // Each callback only stores an action, and the work happens in Run after parsing. The actions
  // capture this, so they read the option fields as CLI11 left them, and the CommandSet must stay
  // alive until Run.
  app.add_subcommand("info", WithCode("server information", Command::ServerInfo))->callback([this] {
    action_ = [](const ClientOptions& o) { return Info(o); };
  });
  auto* open = app.add_subcommand("open", WithCode("open a session", Command::OpenSession));
  open->add_option("identity", openText_, "client identity text (default: the built-in first one)");
  open->callback([this] { action_ = [this](const ClientOptions& o) { return Open(o, openText_); }; });
  auto* setDb = app.add_subcommand("set-db", WithCode("set the database location", Command::SetDatabase));
  setDb->add_option("location", dbLocation_, "the new location")->required();
  setDb->callback([this] { action_ = [this](const ClientOptions& o) { return SetDb(o, dbLocation_); }; });
  auto* raw = app.add_subcommand("raw", "any command code and payload; prints the decoded reply");
  raw->add_option("command", rawCommand_, "command code 0..255")->required();
  raw->add_option("payload", rawPayloadHex_, "payload as hexadecimal bytes");
  raw->add_flag("--no-session-reply", rawNoSession_, "the reply carries no session string");
  raw->callback([this] {
    action_ = [this](const ClientOptions& o) { return Raw(o, rawCommand_, rawPayloadHex_, rawNoSession_); };
  });
  auto* bench = app.add_subcommand("bench", "N concurrent clients for T seconds of command " +
                                               std::to_string(server::Code(Command::ServerInfo)));
  // capture_default_str lets the help text show the defaults of 1 client and 5 seconds.
  bench->add_option("-c,--clients", benchClients_, "concurrent clients")->capture_default_str();
  bench->add_option("-d,--seconds", benchSeconds_, "duration")->capture_default_str();
  bench->callback([this] {
    action_ = [this](const ClientOptions& o) { return Bench(o, benchClients_, benchSeconds_); };
  });
  app.add_subcommand("local-port", "ask the server program of this session for its port")
      ->callback([this] { action_ = [](const ClientOptions&) { return LocalPort(); }; });
}

void CommandSet::Add(CLI::App& app) {
  AddServerCommands(app);
  AddStoreCommands(app);
  AddServiceCommands(app);
}

// Returns 2 when no subcommand set an action; the actions themselves return 0 or 1.
int CommandSet::Run(const ClientOptions& options) const { return action_ ? action_(options) : 2; }

}  // namespace nxr::client
