// crash-load: the two halves of a crash round (tests/soak/crash.sh).
//
//   crash-load write --port P --round R [--seconds S]
//     stores data files (146) and profiles (137) one after the other, one
//     thread per file, until the server stops answering; then prints, per
//     file, the version whose store was acknowledged last and the version
//     whose request was sent completely but never answered (0: none).
//
//   crash-load check --data DIR --users DIR --written FILE [--previous FILE] --out FILE
//     reads every file back from the folders and prints what it found: files
//     that are not one whole version (mixed), files whose version is neither
//     the one before the round's stores nor one the round may have left (the
//     last acknowledged or the unanswered one), and stray files that are not
//     ours (temporary files a killed store left behind), counting those the
//     server would list as data. Writes the versions found to --out, the
//     "before" of the next round.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Cp1251.h"
#include "server/stores/ProfileRecord.h"
#include "tests/soak/SoakWire.h"

using namespace nxr;
using namespace nxr::server;
using namespace nxr::soak;

namespace {

// Data files (one listed by the INI list) and profiles, stored in every round.
const std::vector<std::string> kDataFiles = {"crash-0.bin", "crash-1.bin", "CRASH-2.INI", "crash-3.bin"};
const std::vector<std::string> kProfiles = {"crash0", "crash1", "crash2"};

std::string ProfileImage(const std::string& name, std::uint64_t seed, std::size_t bodyBytes) {
  UserRecord r{};
  for (std::size_t i = 0; i < name.size() && i < kNameFieldSize; ++i) r[i] = static_cast<std::uint8_t>(name[i]);
  ScrambleNames(r);
  std::string image = BuildRecordBlock(r);
  const auto body = Content(seed, bodyBytes);
  image.append(reinterpret_cast<const char*>(body.data()), body.size());
  return image;
}

struct Written {
  std::uint64_t acked = 0, inflight = 0;
  unsigned stores = 0;
};

int Write(int port, unsigned round, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::map<std::string, Written> written;
  std::mutex lock;
  std::vector<std::thread> threads;
  auto run = [&](const std::string& key, bool profile, unsigned index) {
    std::mt19937_64 rng((std::uint64_t(round) << 20) ^ (index * 7919u));
    const std::string session = "crash-" + std::to_string(index);
    Written w;
    for (unsigned n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
      const std::uint64_t seed = (std::uint64_t(round) << 32) | (std::uint64_t(index) << 24) | n;
      ByteStream p;
      std::uint8_t command;
      if (profile) {
        command = 137;
        p.Write(ProfileImage(key, seed, 1024 + rng() % (1u << 20)));
      } else {
        command = 146;
        const auto bytes = Content(seed, 16384 + rng() % (2u << 20));
        WriteString(p, key);
        p.WriteI32(static_cast<std::int32_t>(bytes.size()));
        p.Write(bytes.data(), bytes.size());
      }
      const auto frame = Request(command, p, session);
      Conn c;
      if (!c.Open("127.0.0.1", port, 20000) || !c.Send(frame.data(), frame.size())) break;
      std::uint8_t head[4];
      std::vector<std::uint8_t> body;
      bool ok = c.Recv(head, 4);
      if (ok) {
        body.resize(FrameLength(head) > (1u << 24) ? 0 : FrameLength(head));
        ok = !body.empty() && c.Recv(body.data(), body.size());
      }
      Reply r;
      std::string why;
      if (!ok || !Decode(std::move(body), session, r, why) || r.status != command) {
        // Sent completely, never answered: the store may or may not have happened.
        w.inflight = seed;
        if (ok) std::fprintf(stderr, "crash-load: %s: unexpected reply %s (status %d)\n", key.c_str(), why.c_str(), r.status);
        break;
      }
      w.acked = seed;
      ++w.stores;
    }
    std::lock_guard<std::mutex> g(lock);
    written[(profile ? "profile " : "data ") + key] = w;
  };
  unsigned index = 0;
  for (const auto& f : kDataFiles) threads.emplace_back(run, f, false, ++index);
  for (const auto& f : kProfiles) threads.emplace_back(run, f, true, ++index);
  for (auto& t : threads) t.join();
  for (const auto& [key, w] : written)
    std::printf("%s %llu %llu %u\n", key.c_str(), (unsigned long long)w.acked, (unsigned long long)w.inflight, w.stores);
  return 0;
}

std::map<std::string, std::vector<std::uint64_t>> ReadTable(const std::string& path) {
  std::map<std::string, std::vector<std::uint64_t>> t;
  std::ifstream in(path);
  std::string kind, name;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> kind >> name)) continue;
    std::vector<std::uint64_t> v;
    unsigned long long x;
    while (ls >> x) v.push_back(x);
    t[kind + " " + name] = v;
  }
  return t;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

bool EndsWithNoCase(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) !=
        std::toupper(static_cast<unsigned char>(suffix[i])))
      return false;
  return true;
}

int Check(const std::string& dataDir, const std::string& usersDir, const std::string& writtenPath,
          const std::string& previousPath, const std::string& outPath) {
  const auto written = ReadTable(writtenPath);
  const auto previous = ReadTable(previousPath);
  unsigned mixed = 0, wrongVersion = 0, acknowledged = 0, unanswered = 0;
  std::ofstream out(outPath, std::ios::trunc);
  auto checkOne = [&](const std::string& key, const std::string& path, bool profile, const std::string& name) {
    std::string bytes;
    std::uint64_t found = 0;
    if (ReadFile(path, bytes)) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
      bool whole;
      if (profile) {
        // A stored profile keeps the request layer's padding: 1 to 8 zero
        // bytes after the image the client sent.
        std::size_t size = bytes.size();
        for (int k = 0; k < 8 && size > kRecordBlockSize && bytes[size - 1] == '\0'; ++k) --size;
        whole = false;
        for (std::size_t n = size; n <= bytes.size() && !whole; ++n)
          whole = n >= kRecordBlockSize &&
                  RecordName(RecordFromBytes(std::string_view(bytes).substr(kRecordOffset, kUserRecordSize))) == name &&
                  ContentIsWhole(p + kRecordBlockSize, n - kRecordBlockSize) &&
                  bytes.size() - n >= 1 && bytes.size() - n <= 8;
        found = bytes.size() >= kRecordBlockSize ? ContentSeed(p + kRecordBlockSize, bytes.size() - kRecordBlockSize) : 0;
      } else {
        whole = ContentIsWhole(p, bytes.size());
        found = ContentSeed(p, bytes.size());
      }
      if (!whole) {
        ++mixed;
        std::printf("MIXED %s: %zu bytes are not one whole version\n", key.c_str(), bytes.size());
        found = ~0ull;
      }
    }
    std::uint64_t before = 0, acked = 0, inflight = 0;
    if (auto it = previous.find(key); it != previous.end() && !it->second.empty()) before = it->second[0];
    if (auto it = written.find(key); it != written.end() && it->second.size() >= 3) {
      acked = it->second[0];
      inflight = it->second[1];
      if (inflight) ++unanswered;
      acknowledged += static_cast<unsigned>(it->second[2]);
    }
    const std::uint64_t settled = acked ? acked : before;
    if (found != ~0ull && found != settled && !(inflight && found == inflight)) {
      ++wrongVersion;
      std::printf("WRONG VERSION %s: found %llu, expected %llu%s\n", key.c_str(), (unsigned long long)found,
                  (unsigned long long)settled, inflight ? (" or " + std::to_string(inflight)).c_str() : "");
    }
    out << key << " " << (found == ~0ull ? 0 : found) << "\n";
  };
  for (const auto& f : kDataFiles) checkOne("data " + f, dataDir + "/" + f, false, f);
  for (const auto& f : kProfiles) checkOne("profile " + f, usersDir + "/" + f + ".str", true, f);

  // Whatever else lies in the folders was left by a store cut short.
  unsigned strays = 0, listed = 0;
  std::set<std::string> ours;
  for (const auto& f : kDataFiles) ours.insert(f);
  for (const auto& f : kProfiles) ours.insert(f + ".str");
  for (const auto& [dir, suffix] : {std::pair<std::string, std::string>{dataDir, ".INI"}, {usersDir, ".str"}}) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == ".." || ours.count(n)) continue;
      ++strays;
      if (EndsWithNoCase(n, suffix)) {
        ++listed;
        std::printf("LISTED STRAY %s/%s\n", dir.c_str(), n.c_str());
      }
    }
    ::closedir(d);
  }
  std::printf("acknowledged %u\nunanswered %u\nmixed %u\nwrong_version %u\nstrays %u\nstrays_listed %u\n",
              acknowledged, unanswered, mixed, wrongVersion, strays, listed);
  return 0;
}

int Usage() {
  std::fputs("usage: crash-load write --port P --round R [--seconds S]\n"
             "       crash-load check --data DIR --users DIR --written FILE [--previous FILE] --out FILE\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "--help" || mode == "-h") {
    Usage();
    return 0;
  }
  std::map<std::string, std::string> a;
  for (int i = 2; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
  if ((argc - 2) % 2 != 0) return Usage();
  if (mode == "write") {
    if (!a.count("--port") || !a.count("--round")) return Usage();
    return Write(std::atoi(a["--port"].c_str()), static_cast<unsigned>(std::atoi(a["--round"].c_str())),
                 a.count("--seconds") ? std::atoi(a["--seconds"].c_str()) : 60);
  }
  if (mode == "check") {
    if (!a.count("--data") || !a.count("--users") || !a.count("--written") || !a.count("--out")) return Usage();
    return Check(a["--data"], a["--users"], a["--written"], a.count("--previous") ? a["--previous"] : "", a["--out"]);
  }
  return Usage();
}
