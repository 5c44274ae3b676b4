// Whole-process runs of the data stores, driven by bench/stores/run.sh
// against a running server on loopback:
//
//   bench_stores transfer HOST PORT MIB...
//       store (146) and fetch (130) of files of each size; MB/s of the
//       exchange next to the cipher work alone that the exchange needs,
//       timed in this process over the same sizes:
//         fetch: the reply under both layers (session layer and fixed-key
//                layer, enciphered by the server, deciphered by the client);
//         store: the request under the fixed-key layer (enciphered by the
//                client, deciphered by the server); its reply is 3 bytes.
//       Both sides are timed as best of several repetitions.
//   bench_stores profiles HOST PORT USERSFOLDER COUNT SECONDS
//       writes COUNT profiles into the users folder, then lists them (131)
//       for SECONDS from one client: exchanges per second, with command 139
//       over the same time as the baseline of a bare exchange.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "server/core/TStreamC.h"
#include "server/core/TStreamI.h"
#include "server/core/ExchangeSettings.h"
#include "server/stores/ProfileRecord.h"
#include "tools/lexora-client/ExchangeClient.h"

using namespace nxr;
using clock_type = std::chrono::steady_clock;

namespace {

std::string RandomBytes(std::size_t n) {
  std::mt19937_64 rng(11);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, s.data() + i);
  }
  return s;
}

// Seconds of the fastest of `reps` runs of f.
double BestOf(int reps, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    auto t0 = clock_type::now();
    f();
    best = std::min(best, std::chrono::duration<double>(clock_type::now() - t0).count());
  }
  return best;
}

client::ClientOptions Options(const std::string& host, int port) {
  client::ClientOptions o;
  o.host = host;
  o.port = static_cast<std::uint16_t>(port);
  o.session = "bench-stores";
  o.timeout = std::chrono::milliseconds(60000);
  return o;
}

// The cipher work of one fetch reply of n payload bytes, both sides.
double CipherFetch(const std::string& payload, int reps) {
  server::TStreamI outer;
  outer.SetKey(server::DefaultFixedKey());
  server::TStreamC inner;
  inner.SetKey("bench-stores");
  ByteStream body;
  body.Reserve(payload.size() + 64);
  return BestOf(reps, [&] {
    body.Clear();
    body.Write(payload);
    inner.Encode(body);  // server
    outer.Encode(body);
    outer.Decode(body);  // client
    body.Resize(body.Size() - 8);
    inner.Decode(body);
  });
}

// The cipher work of one store request of n payload bytes, both sides.
double CipherStore(const std::string& payload, int reps) {
  server::TStreamI outer;
  outer.SetKey(server::DefaultFixedKey());
  ByteStream body;
  body.Reserve(payload.size() + 64);
  return BestOf(reps, [&] {
    body.Clear();
    body.Write(payload);
    outer.Encode(body);  // client
    outer.Decode(body);  // server
  });
}

int Transfer(const std::string& host, int port, const std::vector<int>& sizesMiB) {
  client::ExchangeClient c(Options(host, port));
  std::printf("%-6s %8s %14s %14s %8s\n", "op", "size", "exchange MB/s", "cipher MB/s", "ratio");
  for (int mib : sizesMiB) {
    const std::size_t n = static_cast<std::size_t>(mib) << 20;
    const int reps = mib >= 8 ? 5 : 20;
    const std::string bytes = RandomBytes(n);
    const std::string name = "bench-" + std::to_string(mib) + ".bin";
    ByteStream store;
    client::PutString(store, name);
    store.WriteI32(static_cast<std::int32_t>(n));
    store.Write(bytes);
    ByteStream fetch;
    client::PutString(fetch, name);

    double tStore = BestOf(reps, [&] {
      if (c.Call(146, store, false).status != 146) throw client::ClientError("store failed");
    });
    double tFetch = BestOf(reps, [&] {
      client::Reply r = c.Call(130, fetch);
      if (r.status != 130 || r.body.ReadI32() != static_cast<std::int32_t>(n))
        throw client::ClientError("fetch failed");
    });
    std::string storePayload(reinterpret_cast<const char*>(store.Data()), store.Size());
    double cStore = CipherStore(storePayload, reps);
    double cFetch = CipherFetch(bytes, reps);
    auto row = [&](const char* op, double tEx, double tCi) {
      double ex = n / tEx / 1e6, ci = n / tCi / 1e6;
      std::printf("%-6s %5d MiB %14.1f %14.1f %8.2f\n", op, mib, ex, ci, ex / ci);
    };
    row("fetch", tFetch, cFetch);
    row("store", tStore, cStore);
  }
  return 0;
}

int ProfilesList(const std::string& host, int port, const std::string& folder, int count, double seconds) {
  const std::string body(1024, 'b');
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "user%05d", i);
    server::UserRecord r{};
    std::copy_n(name, std::char_traits<char>::length(name), r.begin());
    server::ScrambleNames(r);
    std::ofstream(folder + "/" + name + ".str", std::ios::binary) << server::BuildRecordBlock(r) << body;
  }
  client::ExchangeClient c(Options(host, port));
  auto rate = [&](std::uint8_t command, std::uint8_t status) {
    ByteStream p;
    if (command == 139) p.WriteI32(0);
    long done = 0;
    auto t0 = clock_type::now();
    double el = 0;
    while ((el = std::chrono::duration<double>(clock_type::now() - t0).count()) < seconds) {
      client::Reply r = c.Call(command, p);
      if (r.status != status) throw client::ClientError("command " + std::to_string(command) + " failed");
      if (command == 131 && r.body.ReadI32() < count) throw client::ClientError("profiles missing from the list");
      ++done;
    }
    return done / el;
  };
  double list = rate(131, 131), info = rate(139, 139);
  std::printf("%-28s %14s %14s %8s\n", "exchange", "ex/s", "139 ex/s", "ratio");
  std::printf("131 over %5d profiles      %14.0f %14.0f %8.2f\n", count, list, info, list / info);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  try {
    if (cmd == "transfer" && argc >= 5) {
      std::vector<int> sizes;
      for (int i = 4; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
      return Transfer(argv[2], std::atoi(argv[3]), sizes);
    }
    if (cmd == "profiles" && argc == 7)
      return ProfilesList(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atof(argv[6]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_stores: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: bench_stores transfer HOST PORT MIB... | profiles HOST PORT USERSFOLDER COUNT SECONDS\n");
  return 2;
}
