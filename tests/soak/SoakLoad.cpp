// soak-load: drives a running server with mixed traffic for a given time and
// prints what it saw, one "name value" line per figure (tests/soak/run.sh
// reads them).
//
// Three kinds of client run side by side, each in its own thread:
//  - valid clients: one complete exchange after another (server information,
//    open session, store and fetch of 1 MiB data files, lock, release), every
//    reply checked: its head, and what it carries (a fetched file must be one
//    whole stored version, never a mix of two);
//  - slow clients: half send a request one byte every few seconds, half fetch
//    a 1 MiB file and read the reply a piece every second through a small
//    receive buffer;
//  - malformed clients: broken frames (garbage bodies, lengths that are
//    negative or too large, frames cut short, silence after a partial frame,
//    a zero length, a second request on the same connection) and broken heads
//    (wrong magic, wrong key, a head cut short, bad session strings, unknown
//    commands, payloads that end early).
//
// A valid request counts as sent once its last byte was handed to the
// connection; from then on anything but its full, correct reply is a lost or
// a wrong reply.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/core/ExchangeProtocol.h"
#include "tests/soak/SoakWire.h"

using namespace nxr;
using namespace nxr::server;
using namespace nxr::soak;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int seconds = 60;
  int valid = 64;
  int slow = 16;
  int malformed = 16;
  std::size_t fileBytes = 1u << 20;
  int files = 16;
  int slowGapMs = 3000;
  int replyTimeoutMs = 300000;
};

struct Stats {
  std::atomic<std::uint64_t> served{0}, notSent{0}, lost{0}, wrong{0};
  std::atomic<std::uint64_t> byCommand[256] = {};
  std::atomic<std::uint64_t> fetchedWhole{0}, fetchedEmpty{0}, bytesStored{0}, bytesFetched{0};
  std::atomic<std::uint64_t> slowSent{0}, slowRead{0}, slowAbandoned{0};
  std::atomic<std::uint64_t> badSent{0}, badAnswered{0}, badClosed{0}, badUnexpected{0};
  std::mutex detailLock;
  int details = 0;

  void Detail(const std::string& what) {
    std::lock_guard<std::mutex> g(detailLock);
    if (++details <= 20) std::fprintf(stderr, "soak-load: %s\n", what.c_str());
  }
};

Options opt;
Stats stats;
Clock::time_point deadline;

bool Running() { return Clock::now() < deadline; }

enum class Outcome { NotSent, Lost, Replied };

struct Pace {
  int sendGapMs = 0;         // > 0: one byte at a time with this gap
  std::size_t readChunk = 0;  // > 0: the reply is read this many bytes at a time...
  int readGapMs = 0;          // ...with this gap
  int rcvbuf = 0;
};

// One exchange: connect, send the frame, read one frame back.
Outcome Exchange(const std::vector<std::uint8_t>& frame, std::vector<std::uint8_t>& reply, std::string& why,
                 const Pace& pace = {}) {
  Conn c;
  if (!c.Open(opt.host, opt.port, opt.replyTimeoutMs, pace.rcvbuf)) {
    why = std::string("connect: ") + std::strerror(errno);
    return Outcome::NotSent;
  }
  if (pace.sendGapMs > 0) {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      if (i && !Running()) {
        why = "abandoned at the end of the run";
        stats.slowAbandoned++;
        return Outcome::NotSent;
      }
      if (!c.Send(&frame[i], 1)) {
        why = std::string("slow send: ") + std::strerror(errno);
        return Outcome::NotSent;
      }
      if (i + 1 < frame.size()) std::this_thread::sleep_for(std::chrono::milliseconds(pace.sendGapMs));
    }
  } else if (!c.Send(frame.data(), frame.size())) {
    why = std::string("send: ") + std::strerror(errno);
    return Outcome::NotSent;
  }
  std::uint8_t head[4];
  if (!c.Recv(head, 4)) {
    why = std::string("no reply frame: ") + (errno ? std::strerror(errno) : "closed");
    return Outcome::Lost;
  }
  const std::uint32_t n = FrameLength(head);
  if (n > (1u << 30)) {
    why = "reply frame announces " + std::to_string(n) + " bytes";
    return Outcome::Lost;
  }
  reply.assign(n, 0);
  std::size_t got = 0;
  while (got < n) {
    const std::size_t step = pace.readChunk ? std::min(pace.readChunk, n - got) : n - got;
    errno = 0;
    if (!c.Recv(reply.data() + got, step)) {
      why = "reply cut after " + std::to_string(got) + " of " + std::to_string(n) + " bytes: " +
            (errno ? std::strerror(errno) : "closed");
      return Outcome::Lost;
    }
    got += step;
    if (pace.readGapMs && got < n) std::this_thread::sleep_for(std::chrono::milliseconds(pace.readGapMs));
  }
  return Outcome::Replied;
}

// ---- valid clients -----------------------------------------------------------

std::string FileName(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "soak-%02d.bin", i);
  return b;
}

// Checks a reply's payload for the command; why says what is wrong.
bool CheckPayload(std::uint8_t command, Reply& r, std::string& why) {
  ByteStream& b = r.body;
  try {
    switch (command) {
      case 139: {
        for (int i = 0; i < 6; ++i) ReadString(b);
        b.ReadI32();
        ReadString(b);
        ReadString(b);
        b.ReadI32();
        const std::int32_t run = b.ReadI32();
        const std::uint8_t state = b.ReadU8();
        if (run != 1 || state != 89) {
          why = "server information: run state " + std::to_string(run) + ", state code " + std::to_string(state);
          return false;
        }
        b.ReadI32();
        b.ReadI32();
        return true;
      }
      case 128: {
        ReadString(b);
        b.ReadI32();
        ReadString(b);
        b.ReadI32();
        b.ReadI32();
        b.ReadI32();
        b.ReadU16();
        ReadString(b);
        const std::string& block = ExchangeProtocol::ConnectBlock();
        if (b.Remaining() < block.size() || std::memcmp(b.Data() + b.Position(), block.data(), block.size()) != 0) {
          why = "connect block differs";
          return false;
        }
        return true;
      }
      case 130: {
        const std::int32_t size = b.ReadI32();
        if (size == 0) {
          stats.fetchedEmpty++;
          return true;
        }
        if (size < 0 || static_cast<std::size_t>(size) > b.Remaining()) {
          why = "fetched size " + std::to_string(size) + " runs past the reply";
          return false;
        }
        if (static_cast<std::size_t>(size) != opt.fileBytes || !ContentIsWhole(b.Data() + b.Position(), size)) {
          why = "fetched file of " + std::to_string(size) + " bytes is not one whole stored version";
          return false;
        }
        stats.fetchedWhole++;
        stats.bytesFetched += static_cast<std::uint64_t>(size);
        return true;
      }
      case 144: {
        const std::int32_t result = b.ReadI32();
        ReadString(b);
        ReadString(b);
        if (result != 0 && result != 1) {
          why = "lock result " + std::to_string(result);
          return false;
        }
        return true;
      }
      case 146:
        // Magic and status only: what is left is the session layer's padding.
        if (r.body.Size() != 8) {
          why = "store reply of " + std::to_string(r.body.Size()) + " bytes";
          return false;
        }
        return true;
      case 145:
        return true;
    }
  } catch (const StreamError&) {
    why = "reply payload ends early";
    return false;
  }
  return true;
}

void Account(std::uint8_t command, Outcome o, std::vector<std::uint8_t>& raw, const std::string& session,
             std::string why, const char* who) {
  if (o == Outcome::NotSent) {
    stats.notSent++;
    return;
  }
  if (o == Outcome::Lost) {
    stats.lost++;
    stats.Detail(std::string(who) + " " + std::to_string(command) + ": reply lost: " + why);
    return;
  }
  Reply r;
  if (!Decode(std::move(raw), session, r, why) || r.status != command || !CheckPayload(command, r, why)) {
    if (why.empty()) why = "status " + std::to_string(r.status);
    stats.wrong++;
    stats.Detail(std::string(who) + " " + std::to_string(command) + ": wrong reply: " + why);
    return;
  }
  stats.served++;
  stats.byCommand[command]++;
}

void ValidClient(int id) {
  std::mt19937_64 rng(0x5eed0000u + id);
  const std::string session = "soak-" + std::to_string(id);
  std::uint32_t version = 0;
  std::vector<std::uint8_t> reply;
  while (Running()) {
    ByteStream p;
    std::uint8_t command;
    const int pick = static_cast<int>(rng() % 100);
    if (pick < 20) {
      command = 139;
      p.WriteI32(0);
    } else if (pick < 35) {
      command = 128;
      p.WriteI32(0);
      p.WriteI32(0);
      WriteString(p, DefaultClientText(static_cast<int>(rng() % 2)));
    } else if (pick < 50) {
      command = 146;
      const auto bytes = Content((std::uint64_t(id) << 32) | ++version, opt.fileBytes);
      WriteString(p, FileName(static_cast<int>(rng() % opt.files)));
      p.WriteI32(static_cast<std::int32_t>(bytes.size()));
      p.Write(bytes.data(), bytes.size());
    } else if (pick < 70) {
      command = 130;
      WriteString(p, FileName(static_cast<int>(rng() % opt.files)));
    } else if (pick < 85) {
      command = 144;
      WriteString(p, "Project-" + std::to_string(rng() % 8));
      WriteString(p, "holder" + std::to_string(id));
      WriteString(p, "soak");
      p.WriteI32(id);
    } else {
      command = 145;
      WriteString(p, "Project-" + std::to_string(rng() % 8));
      WriteString(p, "holder" + std::to_string(id));
    }
    std::string why;
    const Outcome o = Exchange(Request(command, p, session), reply, why);
    if (o == Outcome::Replied && command == 146) stats.bytesStored += opt.fileBytes;
    Account(command, o, reply, session, why, "valid client");
    if (o == Outcome::NotSent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---- slow clients ------------------------------------------------------------

void SlowClient(int id) {
  const bool slowSender = id % 2 == 0;
  const std::string session = "slow-" + std::to_string(id);
  std::vector<std::uint8_t> reply;
  int round = 0;
  while (Running()) {
    ByteStream p;
    std::uint8_t command;
    Pace pace;
    if (slowSender) {
      command = (round++ % 2) ? 144 : 139;
      if (command == 139) {
        p.WriteI32(0);
      } else {
        WriteString(p, "Slow-" + std::to_string(id));
        WriteString(p, "slow" + std::to_string(id));
        WriteString(p, "");
        p.WriteI32(0);
      }
      pace.sendGapMs = opt.slowGapMs;
    } else {
      command = 130;
      WriteString(p, FileName(id % opt.files));
      pace.readChunk = 32 * 1024;
      pace.readGapMs = 1000;
      pace.rcvbuf = 16 * 1024;
    }
    std::string why;
    const Outcome o = Exchange(Request(command, p, session), reply, why, pace);
    if (o == Outcome::Replied) (slowSender ? stats.slowSent : stats.slowRead)++;
    Account(command, o, reply, session, why, slowSender ? "slow sender" : "slow reader");
    if (o == Outcome::NotSent) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// ---- malformed clients ---------------------------------------------------------

enum class Expect { Reply, ErrorReply, EmptyReply, Close, Nothing };

void MalformedClient(int id) {
  std::mt19937_64 rng(0xbad00000u + id);
  const std::string session = "bad-" + std::to_string(id);
  TStreamI wrongKey;
  wrongKey.SetKey("not the right key");
  auto garbage = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  };
  while (Running()) {
    const int kind = static_cast<int>(rng() % 16);
    std::vector<std::uint8_t> wire;
    Expect expect = Expect::Reply;
    std::size_t sendOnly = 0;  // > 0: send this many bytes of wire, then...
    bool thenSilence = false;  // ...stay silent until the server closes, or close at once
    switch (kind) {
      case 0:  // a garbage body: deciphers to a wrong magic
        wire = Frame(garbage(1 + rng() % 4096));
        expect = Expect::ErrorReply;
        break;
      case 1: {  // a length beyond any limit
        wire = {0x7f, 0xff, 0xff, 0xff};
        auto g = garbage(1000);
        wire.insert(wire.end(), g.begin(), g.end());
        expect = Expect::Close;
        break;
      }
      case 2:  // a negative length
        wire = {0xff, 0xff, 0xff, static_cast<std::uint8_t>(rng())};
        expect = Expect::Close;
        break;
      case 3:  // a frame cut short, then gone
        wire = Frame(garbage(100 + rng() % 1000));
        sendOnly = 4 + rng() % (wire.size() - 4);
        expect = Expect::Nothing;
        break;
      case 4:  // a length cut short, then gone
        wire = {0x00, 0x00};
        sendOnly = 2;
        expect = Expect::Nothing;
        break;
      case 5:  // a zero length: an empty reply frame
        wire = {0, 0, 0, 0};
        expect = Expect::EmptyReply;
        break;
      case 6: {  // enciphered under another key
        ByteStream b;
        b.WriteU16(kRequestMagic);
        b.WriteU8(139);
        WriteString(b, session);
        b.WriteI32(0);
        wrongKey.Encode(b);
        wire = Frame(b.Bytes());
        expect = Expect::ErrorReply;
        break;
      }
      case 7: {  // a wrong magic
        ByteStream p;
        p.WriteI32(0);
        wire = Request(139, p, session, static_cast<std::uint16_t>(0x1234));
        expect = Expect::ErrorReply;
        break;
      }
      case 8: {  // a head cut short (1 to 4 bytes of body before padding)
        ByteStream b;
        auto g = garbage(1 + rng() % 4);
        g[0] = 0xAA;
        if (g.size() > 1) g[1] = 0x55;
        b.Write(g.data(), g.size());
        Outer().Encode(b);
        wire = Frame(b.Bytes());
        expect = Expect::Reply;  // the padding may complete a head: any whole reply will do
        break;
      }
      case 9: {  // a session string whose length is negative or runs past the end
        ByteStream b;
        b.WriteU16(kRequestMagic);
        b.WriteU8(139);
        b.WriteI16(static_cast<std::int16_t>((rng() % 2) ? -5 : 30000));
        b.Write("abc", 3);
        Outer().Encode(b);
        wire = Frame(b.Bytes());
        expect = Expect::ErrorReply;
        break;
      }
      case 10: {  // an unknown command
        ByteStream p;
        const std::uint8_t codes[] = {0, 1, 127, 135, 136, 138, 140, 141, 142, 143, 147, 200, 255};
        wire = Request(codes[rng() % sizeof codes], p, session);
        expect = Expect::ErrorReply;
        break;
      }
      case 11: {  // payloads that end early or lie about their size
        ByteStream p;
        std::uint8_t command;
        switch (rng() % 4) {
          case 0:
            command = 146;
            WriteString(p, "short.bin");
            p.WriteI32(1 << 20);  // announces 1 MiB, carries 10 bytes
            p.Write("0123456789", 10);
            break;
          case 1:
            command = 146;
            WriteString(p, "neg.bin");
            p.WriteI32(-1);
            break;
          case 2:
            command = 130;
            p.WriteI16(-3);
            break;
          default:
            command = 144;
            WriteString(p, "P");
            break;
        }
        wire = Request(command, p, session);
        expect = Expect::ErrorReply;
        break;
      }
      case 12:  // a partial frame, then silence: the server's idle limit ends it
        wire = Frame(garbage(64));
        sendOnly = 10;
        thenSilence = true;
        expect = Expect::Close;
        break;
      case 13: {  // a whole request and a second one after it: one reply only
        ByteStream p;
        p.WriteI32(0);
        wire = Request(139, p, session);
        auto second = Request(139, p, session);
        wire.insert(wire.end(), second.begin(), second.end());
        expect = Expect::Reply;
        break;
      }
      case 14:  // connect and leave
        expect = Expect::Nothing;
        break;
      default: {  // a frame whose length is one byte short of its body
        ByteStream p;
        p.WriteI32(0);
        wire = Request(139, p, session);
        const std::uint32_t n = static_cast<std::uint32_t>(wire.size() - 4 - 1);
        wire[0] = static_cast<std::uint8_t>(n >> 24);
        wire[1] = static_cast<std::uint8_t>(n >> 16);
        wire[2] = static_cast<std::uint8_t>(n >> 8);
        wire[3] = static_cast<std::uint8_t>(n);
        expect = Expect::Reply;
        break;
      }
    }

    Conn c;
    if (!c.Open(opt.host, opt.port, opt.replyTimeoutMs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    stats.badSent++;
    const std::size_t n = sendOnly ? sendOnly : wire.size();
    if (n && !c.Send(wire.data(), n)) {
      // The server may close a connection it refuses while bytes are still going out.
      stats.badClosed++;
      continue;
    }
    if (expect == Expect::Nothing) {
      c.Close();
      stats.badClosed++;
      continue;
    }
    if (thenSilence) {
      if (c.ClosedWithoutReply()) stats.badClosed++;
      else {
        stats.badUnexpected++;
        stats.Detail("malformed client: a silent partial frame was not closed by the server");
      }
      continue;
    }
    std::uint8_t head[4];
    errno = 0;
    if (!c.Recv(head, 4)) {
      if (expect == Expect::Close) {
        stats.badClosed++;
      } else {
        stats.badUnexpected++;
        stats.Detail("malformed client, kind " + std::to_string(kind) + ": no reply to a complete frame: " +
                     (errno ? std::strerror(errno) : "closed"));
      }
      continue;
    }
    if (expect == Expect::Close) {
      stats.badUnexpected++;
      stats.Detail("malformed client, kind " + std::to_string(kind) + ": a reply where the server should close");
      continue;
    }
    const std::uint32_t len = FrameLength(head);
    std::vector<std::uint8_t> body(len > (1u << 24) ? 0 : len);
    bool ok = len <= (1u << 24) && c.Recv(body.data(), body.size());
    std::string why;
    if (ok && expect == Expect::EmptyReply) ok = len == 0;
    if (ok && expect != Expect::EmptyReply) ok = len >= 16 && len % 8 == 0;
    if (ok && expect == Expect::ErrorReply && kind != 0 && kind != 6 && kind != 7) {
      // Heads the server can read: the error reply must come back under our session.
      Reply r;
      ok = Decode(std::move(body), kind == 9 ? std::string(kDefaultSession) : session, r, why) && r.status == 96;
    }
    if (ok) {
      stats.badAnswered++;
    } else {
      stats.badUnexpected++;
      stats.Detail("malformed client, kind " + std::to_string(kind) + ": unexpected reply of " + std::to_string(len) +
                   " bytes " + why);
    }
  }
}

int Usage(const char* why) {
  std::fprintf(stderr,
               "soak-load: %s\n"
               "usage: soak-load --port P [--host H] [--seconds S] [--valid N] [--slow N] [--malformed N]\n"
               "                 [--file-bytes B] [--slow-gap-ms MS]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::puts("soak-load --port P [--host H] [--seconds S] [--valid N] [--slow N] [--malformed N]\n"
                "          [--file-bytes B] [--slow-gap-ms MS]\n"
                "Runs mixed traffic against a running server for S seconds and prints its figures.");
      return 0;
    }
    if (i + 1 >= argc) return Usage(("missing value after " + a).c_str());
    const std::string v = argv[++i];
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    const bool isNumber = end && *end == '\0' && n >= 0;
    if (a == "--host") opt.host = v;
    else if (!isNumber) return Usage(("not a number: " + v).c_str());
    else if (a == "--port") opt.port = static_cast<int>(n);
    else if (a == "--seconds") opt.seconds = static_cast<int>(n);
    else if (a == "--valid") opt.valid = static_cast<int>(n);
    else if (a == "--slow") opt.slow = static_cast<int>(n);
    else if (a == "--malformed") opt.malformed = static_cast<int>(n);
    else if (a == "--file-bytes") opt.fileBytes = static_cast<std::size_t>(n);
    else if (a == "--slow-gap-ms") opt.slowGapMs = static_cast<int>(n);
    else return Usage(("unknown option " + a).c_str());
  }
  if (opt.port <= 0 || opt.port > 65535) return Usage("--port is required");
  if (opt.fileBytes < 8) return Usage("--file-bytes must be at least 8");

  const auto start = Clock::now();
  deadline = start + std::chrono::seconds(opt.seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < opt.valid; ++i) threads.emplace_back(ValidClient, i);
  for (int i = 0; i < opt.slow; ++i) threads.emplace_back(SlowClient, i);
  for (int i = 0; i < opt.malformed; ++i) threads.emplace_back(MalformedClient, i);
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("seconds %.0f\n", secs);
  std::printf("exchanges_served %llu\n", (unsigned long long)stats.served.load());
  for (int c : {128, 130, 139, 144, 145, 146})
    std::printf("served_%d %llu\n", c, (unsigned long long)stats.byCommand[c].load());
  std::printf("replies_lost %llu\n", (unsigned long long)stats.lost.load());
  std::printf("wrong_replies %llu\n", (unsigned long long)stats.wrong.load());
  std::printf("not_sent %llu\n", (unsigned long long)stats.notSent.load());
  std::printf("fetched_whole %llu\n", (unsigned long long)stats.fetchedWhole.load());
  std::printf("fetched_empty %llu\n", (unsigned long long)stats.fetchedEmpty.load());
  std::printf("mib_stored %llu\n", (unsigned long long)(stats.bytesStored.load() >> 20));
  std::printf("mib_fetched %llu\n", (unsigned long long)(stats.bytesFetched.load() >> 20));
  std::printf("slow_send_served %llu\n", (unsigned long long)stats.slowSent.load());
  std::printf("slow_read_served %llu\n", (unsigned long long)stats.slowRead.load());
  std::printf("slow_abandoned_at_end %llu\n", (unsigned long long)stats.slowAbandoned.load());
  std::printf("malformed_sent %llu\n", (unsigned long long)stats.badSent.load());
  std::printf("malformed_answered %llu\n", (unsigned long long)stats.badAnswered.load());
  std::printf("malformed_closed %llu\n", (unsigned long long)stats.badClosed.load());
  std::printf("malformed_unexpected %llu\n", (unsigned long long)stats.badUnexpected.load());
  return 0;
}
