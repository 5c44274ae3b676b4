#include "server/core/IdeaCipher.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define NXR_IDEA_SSE2 1
#endif

namespace nxr::server {
namespace {

// Multiplication modulo 65537 where the word 0 stands for 65536. Written
// without branches so that the compiler can interleave and vectorise it:
// for a non-zero product p = hi*65536 + lo, p mod 65537 = lo - hi (plus 65537
// when negative, which in 16 bits is plus 1); a zero product means one factor
// was 65536 = -1, so the result is 1 - a - b modulo 65536.
inline std::uint16_t Mul(std::uint16_t a, std::uint16_t b) {
  const std::uint32_t p = static_cast<std::uint32_t>(a) * b;
  const auto lo = static_cast<std::uint16_t>(p);
  const auto hi = static_cast<std::uint16_t>(p >> 16);
  const auto r = static_cast<std::uint16_t>(lo - hi + (lo < hi ? 1 : 0));
  const auto z = static_cast<std::uint16_t>(1 - a - b);
  return (lo | hi) != 0 ? r : z;
}

// Multiplicative inverse modulo 65537 (0 standing for 65536, its own inverse):
// x^(65537-2) by square and multiply.
std::uint16_t MulInv(std::uint16_t x) {
  std::uint16_t result = 1;
  std::uint16_t base = x;
  for (std::uint32_t e = 65535; e != 0; e >>= 1) {
    if (e & 1u) result = Mul(result, base);
    base = Mul(base, base);
  }
  return result;
}

inline std::uint16_t LoadBe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline void StoreBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Transforms N blocks at once. The words of the N blocks are held as four
// arrays so that every step is a loop over independent lanes, which the
// compiler unrolls into interleaved code that hides the latency of the long
// multiplication chains. Serves the tail of a body, and whole bodies where
// SSE2 is not available.
template <std::size_t N>
inline void CryptN(const std::uint16_t* k, std::uint8_t* data) {
  std::uint16_t x1[N], x2[N], x3[N], x4[N];
  for (std::size_t j = 0; j < N; ++j) {
    const std::uint8_t* b = data + 8 * j;
    x1[j] = LoadBe16(b);
    x2[j] = LoadBe16(b + 2);
    x3[j] = LoadBe16(b + 4);
    x4[j] = LoadBe16(b + 6);
  }
  for (int round = 0; round < 8; ++round, k += 6) {
    for (std::size_t j = 0; j < N; ++j) {
      std::uint16_t a = Mul(x1[j], k[0]);
      std::uint16_t b = static_cast<std::uint16_t>(x2[j] + k[1]);
      std::uint16_t c = static_cast<std::uint16_t>(x3[j] + k[2]);
      std::uint16_t d = Mul(x4[j], k[3]);
      std::uint16_t t0 = Mul(static_cast<std::uint16_t>(a ^ c), k[4]);
      std::uint16_t t1 = Mul(static_cast<std::uint16_t>((b ^ d) + t0), k[5]);
      t0 = static_cast<std::uint16_t>(t0 + t1);
      x1[j] = static_cast<std::uint16_t>(a ^ t1);
      x4[j] = static_cast<std::uint16_t>(d ^ t0);
      x2[j] = static_cast<std::uint16_t>(c ^ t1);  // middle words swap places
      x3[j] = static_cast<std::uint16_t>(b ^ t0);
    }
  }
  // Output transformation; it undoes the swap of the last round.
  for (std::size_t j = 0; j < N; ++j) {
    std::uint8_t* b = data + 8 * j;
    StoreBe16(b, Mul(x1[j], k[0]));
    StoreBe16(b + 2, static_cast<std::uint16_t>(x3[j] + k[1]));
    StoreBe16(b + 4, static_cast<std::uint16_t>(x2[j] + k[2]));
    StoreBe16(b + 6, Mul(x4[j], k[3]));
  }
}

#if defined(NXR_IDEA_SSE2)
// Eight blocks per 128-bit register: lane j of x1..x4 holds the words of
// block j. Every step of the round works on all eight at once; the modular
// multiplication uses the 16x16 low and high product halves.

inline __m128i MulV(__m128i a, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i lo = _mm_mullo_epi16(a, b);
  const __m128i hi = _mm_mulhi_epu16(a, b);
  // lo - hi, plus 1 where lo < hi (the wrap-around of 65537 in 16 bits).
  const __m128i notBelow = _mm_cmpeq_epi16(_mm_subs_epu16(hi, lo), zero);  // -1 where lo >= hi
  const __m128i r = _mm_add_epi16(_mm_add_epi16(_mm_sub_epi16(lo, hi), one), notBelow);
  // A zero product: one factor stood for 65536, the result is 1 - a - b.
  const __m128i z = _mm_sub_epi16(_mm_sub_epi16(one, a), b);
  const __m128i isZero = _mm_cmpeq_epi16(_mm_or_si128(lo, hi), zero);
  return _mm_or_si128(_mm_and_si128(isZero, z), _mm_andnot_si128(isZero, r));
}

inline __m128i SwapBytes16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }

// S sets of eight blocks, interleaved so that the multiplications of one set
// overlap with those of the others.
template <std::size_t S>
inline void Crypt8xS(const __m128i* k, std::uint8_t* data) {
  __m128i x1[S], x2[S], x3[S], x4[S];
  for (std::size_t s = 0; s < S; ++s) {
    std::uint8_t* p = data + 64 * s;
    const __m128i a = SwapBytes16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m128i b = SwapBytes16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    const __m128i c = SwapBytes16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    const __m128i d = SwapBytes16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    const __m128i u0 = _mm_unpacklo_epi16(a, b);
    const __m128i u1 = _mm_unpackhi_epi16(a, b);
    const __m128i u2 = _mm_unpacklo_epi16(c, d);
    const __m128i u3 = _mm_unpackhi_epi16(c, d);
    const __m128i v0 = _mm_unpacklo_epi16(u0, u1);
    const __m128i v1 = _mm_unpackhi_epi16(u0, u1);
    const __m128i v2 = _mm_unpacklo_epi16(u2, u3);
    const __m128i v3 = _mm_unpackhi_epi16(u2, u3);
    x1[s] = _mm_unpacklo_epi64(v0, v2);
    x2[s] = _mm_unpackhi_epi64(v0, v2);
    x3[s] = _mm_unpacklo_epi64(v1, v3);
    x4[s] = _mm_unpackhi_epi64(v1, v3);
  }
  for (int round = 0; round < 8; ++round, k += 6) {
    for (std::size_t s = 0; s < S; ++s) {
      const __m128i a = MulV(x1[s], k[0]);
      const __m128i b = _mm_add_epi16(x2[s], k[1]);
      const __m128i c = _mm_add_epi16(x3[s], k[2]);
      const __m128i d = MulV(x4[s], k[3]);
      __m128i t0 = MulV(_mm_xor_si128(a, c), k[4]);
      const __m128i t1 = MulV(_mm_add_epi16(_mm_xor_si128(b, d), t0), k[5]);
      t0 = _mm_add_epi16(t0, t1);
      x1[s] = _mm_xor_si128(a, t1);
      x4[s] = _mm_xor_si128(d, t0);
      x2[s] = _mm_xor_si128(c, t1);
      x3[s] = _mm_xor_si128(b, t0);
    }
  }
  for (std::size_t s = 0; s < S; ++s) {
    const __m128i y1 = MulV(x1[s], k[0]);
    const __m128i y2 = _mm_add_epi16(x3[s], k[1]);
    const __m128i y3 = _mm_add_epi16(x2[s], k[2]);
    const __m128i y4 = MulV(x4[s], k[3]);
    const __m128i p0 = _mm_unpacklo_epi16(y1, y2);
    const __m128i p1 = _mm_unpackhi_epi16(y1, y2);
    const __m128i q0 = _mm_unpacklo_epi16(y3, y4);
    const __m128i q1 = _mm_unpackhi_epi16(y3, y4);
    std::uint8_t* p = data + 64 * s;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), SwapBytes16(_mm_unpacklo_epi32(p0, q0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), SwapBytes16(_mm_unpackhi_epi32(p0, q0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), SwapBytes16(_mm_unpacklo_epi32(p1, q1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 48), SwapBytes16(_mm_unpackhi_epi32(p1, q1)));
  }
}
#endif

void Crypt(const std::uint16_t* k, std::uint8_t* data, std::size_t nBlocks) {
#if defined(NXR_IDEA_SSE2)
  if (nBlocks >= 8) {
    __m128i kv[IdeaCipher::kSubkeys];
    for (std::size_t i = 0; i < IdeaCipher::kSubkeys; ++i) {
      kv[i] = _mm_set1_epi16(static_cast<short>(k[i]));
    }
    while (nBlocks >= 16) {
      Crypt8xS<2>(kv, data);
      data += 128;
      nBlocks -= 16;
    }
    if (nBlocks >= 8) {
      Crypt8xS<1>(kv, data);
      data += 64;
      nBlocks -= 8;
    }
  }
#else
  constexpr std::size_t kBatch = 16;
  while (nBlocks >= kBatch) {
    CryptN<kBatch>(k, data);
    data += 8 * kBatch;
    nBlocks -= kBatch;
  }
#endif
  while (nBlocks >= 4) {
    CryptN<4>(k, data);
    data += 32;
    nBlocks -= 4;
  }
  while (nBlocks > 0) {
    CryptN<1>(k, data);
    data += 8;
    --nBlocks;
  }
}

template <typename T, std::size_t N>
void Wipe(std::array<T, N>& a) {
  volatile T* p = a.data();
  for (std::size_t i = 0; i < N; ++i) p[i] = 0;
}

}  // namespace

IdeaCipher::~IdeaCipher() {
  Wipe(ek_);
  Wipe(dk_);
}

void IdeaCipher::SetKey(const std::uint8_t* key) {
  // Encryption subkeys: the key as eight big-endian words, then the 128-bit
  // key rotated left by 25 bits for each further group of eight.
  for (std::size_t i = 0; i < 8; ++i) ek_[i] = LoadBe16(key + 2 * i);
  for (std::size_t i = 8; i < kSubkeys; ++i) {
    // Word i of the rotated key: bits 25.. of the group eight words back.
    const std::size_t g = i - (i % 8) - 8;  // first word of the previous group
    const std::size_t w = i % 8;
    const std::uint16_t hi = ek_[g + (w + 1) % 8];
    const std::uint16_t lo = ek_[g + (w + 2) % 8];
    ek_[i] = static_cast<std::uint16_t>((hi << 9) | (lo >> 7));
  }

  // Decryption subkeys: inverses of the encryption subkeys in reverse round
  // order; the additive keys of the inner rounds swap places together with
  // the middle words.
  const auto neg = [](std::uint16_t v) { return static_cast<std::uint16_t>(0u - v); };
  dk_[0] = MulInv(ek_[48]);
  dk_[1] = neg(ek_[49]);
  dk_[2] = neg(ek_[50]);
  dk_[3] = MulInv(ek_[51]);
  dk_[4] = ek_[46];
  dk_[5] = ek_[47];
  for (std::size_t r = 1; r < 8; ++r) {
    const std::size_t e = 48 - 6 * r;
    dk_[6 * r + 0] = MulInv(ek_[e]);
    dk_[6 * r + 1] = neg(ek_[e + 2]);
    dk_[6 * r + 2] = neg(ek_[e + 1]);
    dk_[6 * r + 3] = MulInv(ek_[e + 3]);
    dk_[6 * r + 4] = ek_[e - 2];
    dk_[6 * r + 5] = ek_[e - 1];
  }
  dk_[48] = MulInv(ek_[0]);
  dk_[49] = neg(ek_[1]);
  dk_[50] = neg(ek_[2]);
  dk_[51] = MulInv(ek_[3]);
}

void IdeaCipher::EncryptBlocks(std::uint8_t* data, std::size_t nBlocks) const {
  Crypt(ek_.data(), data, nBlocks);
}

void IdeaCipher::DecryptBlocks(std::uint8_t* data, std::size_t nBlocks) const {
  Crypt(dk_.data(), data, nBlocks);
}

}  // namespace nxr::server
