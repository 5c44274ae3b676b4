// Throughput of the cipher layers (TStreamI: IDEA, TStreamC: CAST-128) over
// whole bodies, next to libgcrypt's raw ECB of the same cipher over the same
// buffer. After the Google Benchmark table a second pass times both in the
// same process (best of several repetitions) and prints one "ratio" line per
// cipher, direction and size: ours / libgcrypt, where above 1 means we are
// faster.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/ByteStream.h"
#include "server/core/TStreamC.h"
#include "server/core/TStreamI.h"

namespace {

using nxr::ByteStream;
using nxr::server::TStreamC;
using nxr::server::TStreamI;

constexpr char kKey[] = "0123456789abcdef";  // 16 bytes: 16 rounds of CAST-128

enum class Cipher { Idea, Cast };
enum class Direction { Encode, Decode };

std::vector<std::uint8_t> RandomBody(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// One operation over a body of `size` bytes, with its state prepared once.
class Ours {
 public:
  Ours(Cipher c, Direction d, std::size_t size) : cipher_(c), dir_(d), size_(size), body_(RandomBody(size)) {
    idea_.SetKey(kKey);
    cast_.SetKey(kKey);
    body_.Reserve(size + 8);
  }
  void Run() {
    if (dir_ == Direction::Encode) {
      body_.Resize(size_);  // undo the previous pass's padding block; no reallocation
      if (cipher_ == Cipher::Idea) idea_.Encode(body_); else cast_.Encode(body_);
    } else {
      if (cipher_ == Cipher::Idea) idea_.Decode(body_); else cast_.Decode(body_);
    }
    benchmark::DoNotOptimize(body_.Data());
  }

 private:
  Cipher cipher_;
  Direction dir_;
  std::size_t size_;
  ByteStream body_;
  TStreamI idea_;
  TStreamC cast_;
};

class Gcrypt {
 public:
  Gcrypt(Cipher c, Direction d, std::size_t size) : dir_(d), body_(RandomBody(size)) {
    const int algo = c == Cipher::Idea ? GCRY_CIPHER_IDEA : GCRY_CIPHER_CAST5;
    ok_ = gcry_cipher_open(&h_, algo, GCRY_CIPHER_MODE_ECB, 0) == 0 &&
          gcry_cipher_setkey(h_, kKey, 16) == 0;
  }
  ~Gcrypt() {
    if (h_ != nullptr) gcry_cipher_close(h_);
  }
  Gcrypt(const Gcrypt&) = delete;
  Gcrypt& operator=(const Gcrypt&) = delete;
  bool Ok() const { return ok_; }
  void Run() {
    if (dir_ == Direction::Encode) {
      gcry_cipher_encrypt(h_, body_.data(), body_.size(), nullptr, 0);
    } else {
      gcry_cipher_decrypt(h_, body_.data(), body_.size(), nullptr, 0);
    }
    benchmark::DoNotOptimize(body_.data());
  }

 private:
  Direction dir_;
  std::vector<std::uint8_t> body_;
  gcry_cipher_hd_t h_ = nullptr;
  bool ok_ = false;
};

template <typename Impl>
void BM_Layer(benchmark::State& state, Cipher c, Direction d) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Impl impl(c, d, size);
  if constexpr (std::is_same_v<Impl, Gcrypt>) {
    if (!impl.Ok()) {
      state.SkipWithError("libgcrypt lacks this cipher");
      return;
    }
  }
  for (auto _ : state) impl.Run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Ours(benchmark::State& state, Cipher c, Direction d) { BM_Layer<Ours>(state, c, d); }
void BM_Gcrypt(benchmark::State& state, Cipher c, Direction d) { BM_Layer<Gcrypt>(state, c, d); }

#define NXR_CIPHER_BENCH(name, impl, c, d) \
  BENCHMARK_CAPTURE(BM_##impl, name, c, d)->Arg(64 << 10)->Arg(1 << 20)

NXR_CIPHER_BENCH(idea_encode_ours, Ours, Cipher::Idea, Direction::Encode);
NXR_CIPHER_BENCH(idea_encode_gcrypt, Gcrypt, Cipher::Idea, Direction::Encode);
NXR_CIPHER_BENCH(idea_decode_ours, Ours, Cipher::Idea, Direction::Decode);
NXR_CIPHER_BENCH(idea_decode_gcrypt, Gcrypt, Cipher::Idea, Direction::Decode);
NXR_CIPHER_BENCH(cast_encode_ours, Ours, Cipher::Cast, Direction::Encode);
NXR_CIPHER_BENCH(cast_encode_gcrypt, Gcrypt, Cipher::Cast, Direction::Encode);
NXR_CIPHER_BENCH(cast_decode_ours, Ours, Cipher::Cast, Direction::Decode);
NXR_CIPHER_BENCH(cast_decode_gcrypt, Gcrypt, Cipher::Cast, Direction::Decode);

// MB/s (10^6 bytes per second) of the best of `reps` timed runs of ~25 ms.
double BestMBps(const std::function<void()>& run, std::size_t size, int reps) {
  using Clock = std::chrono::steady_clock;
  run();  // warm the caches and the branch predictors
  std::size_t iters = 1;
  for (;;) {  // calibrate: enough iterations for about 25 ms
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < iters; ++i) run();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s >= 0.025) break;
    iters *= 2;
  }
  double best = 0;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < iters; ++i) run();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, static_cast<double>(size) * static_cast<double>(iters) / s / 1e6);
  }
  return best;
}

void PrintRatios() {
  struct Row {
    const char* name;
    Cipher c;
  };
  const Row ciphers[] = {{"IDEA", Cipher::Idea}, {"CAST-128", Cipher::Cast}};
  const std::size_t sizes[] = {64 << 10, 1 << 20};
  std::printf("\nSame-process comparison, best of 7 (MB/s = 10^6 bytes/s):\n");
  for (const auto& row : ciphers) {
    for (Direction d : {Direction::Encode, Direction::Decode}) {
      for (std::size_t size : sizes) {
        Ours ours(row.c, d, size);
        Gcrypt theirs(row.c, d, size);
        const char* dir = d == Direction::Encode ? "encode" : "decode";
        if (!theirs.Ok()) {
          std::printf("ratio %-8s %s %7zu B: libgcrypt lacks the cipher\n", row.name, dir, size);
          continue;
        }
        // Interleave the two so that frequency changes hit both alike.
        double oursBest = 0, theirsBest = 0;
        for (int round = 0; round < 3; ++round) {
          oursBest = std::max(oursBest, BestMBps([&] { ours.Run(); }, size, 7));
          theirsBest = std::max(theirsBest, BestMBps([&] { theirs.Run(); }, size, 7));
        }
        std::printf("ratio %-8s %s %7zu B: ours %8.1f MB/s  libgcrypt %8.1f MB/s  ratio %.2f\n",
                    row.name, dir, size, oursBest, theirsBest, oursBest / theirsBest);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  gcry_check_version(nullptr);
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  PrintRatios();
  return 0;
}
