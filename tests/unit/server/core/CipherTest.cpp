// Cipher layers of the exchange: IDEA and CAST-128 against published vectors
// and against libgcrypt, the padding and keying rules of TStreamI/TStreamC,
// and the text scrambling.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/ByteStream.h"
#include "server/core/Cast128Cipher.h"
#include "server/core/IdeaCipher.h"
#include "server/core/TStreamC.h"
#include "server/core/TStreamI.h"
#include "server/core/TextScramble.h"

namespace nxr::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds bytes from pairs of hex digits and skips every other character, so spaces may group
// digits; a lone final digit is dropped. For example, "0A B" gives {0x0A}.
Bytes Hex(std::string_view hex) {
  Bytes out;
  // hi holds the first digit of a pair while the second is awaited, and is -1 between pairs.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Keeps the low 8 bits of each generator output, so a fixed seed always gives the same bytes.
Bytes RandomBytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// libgcrypt must see gcry_check_version before other calls; the FINISHED_P query makes repeated
// calls from several tests do nothing after the first.
void InitGcrypt() {
  if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  }
}

// Lets a comparison test skip instead of fail when this libgcrypt build lacks the algorithm.
bool GcryptHas(int algo) {
  InitGcrypt();
  return gcry_cipher_test_algo(algo) == 0;
}

// ECB with libgcrypt under a 16-byte key, in place.
void GcryptEcb(int algo, const Bytes& key16, Bytes& data, bool encrypt) {
  gcry_cipher_hd_t h = nullptr;
  ASSERT_EQ(gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_ECB, 0), 0u);
  ASSERT_EQ(gcry_cipher_setkey(h, key16.data(), key16.size()), 0u);
  const gcry_error_t err = encrypt ? gcry_cipher_encrypt(h, data.data(), data.size(), nullptr, 0)
                                   : gcry_cipher_decrypt(h, data.data(), data.size(), nullptr, 0);
  gcry_cipher_close(h);
  ASSERT_EQ(err, 0u);
}

// ---------------------------------------------------------------- IDEA

TEST(IdeaCipherTest, ReferenceVector) {
  IdeaCipher idea;
  const Bytes key = Hex("0001 0002 0003 0004 0005 0006 0007 0008");
  idea.SetKey(key.data());
  Bytes block = Hex("0000 0001 0002 0003");
  idea.EncryptBlocks(block.data(), 1);
  EXPECT_EQ(block, Hex("11FB ED2B 0198 6DE5"));
  idea.DecryptBlocks(block.data(), 1);
  EXPECT_EQ(block, Hex("0000 0001 0002 0003"));
}

TEST(IdeaCipherTest, MatchesLibgcryptOnRandomKeysAndData) {
  if (!GcryptHas(GCRY_CIPHER_IDEA)) GTEST_SKIP() << "libgcrypt offers no IDEA";
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    Bytes key = RandomBytes(rng, 16);
    // Every fifth round clears one 16-bit key word, at index round % 8. For example, round 5
    // clears bytes 10 and 11.
    if (round % 5 == 0) key[2 * (round % 8)] = key[2 * (round % 8) + 1] = 0;  // a zero subkey word
    if (round == 1) key.assign(16, 0);
    // 37 blocks run the wide, the four-block and the single-block paths.
    Bytes data = RandomBytes(rng, 8 * (1 + round % 37));
    // Every third round zeroes the first 16-bit word of the data.
    if (round % 3 == 0) data[0] = data[1] = 0;  // a zero data word (stands for 65536)
    IdeaCipher idea;
    idea.SetKey(key.data());

    Bytes ours = data;
    idea.EncryptBlocks(ours.data(), ours.size() / 8);
    Bytes theirs = data;
    GcryptEcb(GCRY_CIPHER_IDEA, key, theirs, true);
    ASSERT_EQ(ours, theirs) << "round " << round;

    // Decrypting our own output checks the inverse key schedule apart from the encrypt direction
    // that libgcrypt confirmed.
    idea.DecryptBlocks(ours.data(), ours.size() / 8);
    ASSERT_EQ(ours, data) << "round " << round;
  }
}

// ---------------------------------------------------------------- CAST-128

struct CastVector {
  const char* key;
  const char* cipher;
  // Rounds the key length should select: 16 for the 16-byte key, 12 for the 10- and 5-byte keys.
  int rounds;
};

TEST(Cast128CipherTest, PublishedVectors) {
  const CastVector vectors[] = {
      {"01 23 45 67 12 34 56 78 23 45 67 89 34 56 78 9A", "23 8B 4F E5 84 7E 44 B2", 16},
      {"01 23 45 67 12 34 56 78 23 45", "EB 6A 71 1A 2C 02 27 1B", 12},
      {"01 23 45 67 12", "7A C8 16 D1 6E 9B 30 2E", 12},
  };
  const Bytes plain = Hex("01 23 45 67 89 AB CD EF");
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.key);
    const Bytes key = Hex(v.key);
    Cast128Cipher cast;
    cast.SetKey(key.data(), key.size());
    EXPECT_EQ(cast.Rounds(), v.rounds);
    Bytes block = plain;
    cast.EncryptBlocks(block.data(), 1);
    EXPECT_EQ(block, Hex(v.cipher));
    cast.DecryptBlocks(block.data(), 1);
    EXPECT_EQ(block, plain);
  }
}

TEST(Cast128CipherTest, MatchesLibgcryptOnRandomKeysAndData) {
  if (!GcryptHas(GCRY_CIPHER_CAST5)) GTEST_SKIP() << "libgcrypt offers no CAST5";
  std::mt19937 rng(777);
  // libgcrypt takes 16-byte keys only, so the comparison covers the 16-round
  // key lengths (11 to 16 bytes, zero padded); the shorter ones are covered
  // by the published vectors.
  for (int round = 0; round < 300; ++round) {
    // round % 6 cycles keyLen through 11 to 16. Padding each key to 16 zero-filled bytes gives
    // libgcrypt the same schedule as the unpadded key.
    const std::size_t keyLen = 11 + static_cast<std::size_t>(round % 6);
    Bytes key = RandomBytes(rng, keyLen);
    Bytes key16 = key;
    key16.resize(16, 0);
    Bytes data = RandomBytes(rng, 8 * (1 + round % 13));
    Cast128Cipher cast;
    cast.SetKey(key.data(), key.size());
    ASSERT_EQ(cast.Rounds(), 16);

    Bytes ours = data;
    cast.EncryptBlocks(ours.data(), ours.size() / 8);
    Bytes theirs = data;
    GcryptEcb(GCRY_CIPHER_CAST5, key16, theirs, true);
    ASSERT_EQ(ours, theirs) << "round " << round;

    cast.DecryptBlocks(ours.data(), ours.size() / 8);
    ASSERT_EQ(ours, data) << "round " << round;
  }
}

// Keys of 1 to 10 bytes must select 12 rounds. With no outside reference, the test checks only
// that the data changes and comes back.
TEST(Cast128CipherTest, ShortKeysRoundTrip) {
  std::mt19937 rng(99);
  for (std::size_t keyLen = 1; keyLen <= 10; ++keyLen) {
    const Bytes key = RandomBytes(rng, keyLen);
    const Bytes data = RandomBytes(rng, 8 * 9);
    Cast128Cipher cast;
    cast.SetKey(key.data(), key.size());
    EXPECT_EQ(cast.Rounds(), 12);
    Bytes work = data;
    cast.EncryptBlocks(work.data(), 9);
    EXPECT_NE(work, data);
    cast.DecryptBlocks(work.data(), 9);
    EXPECT_EQ(work, data) << keyLen;
  }
}

// ---------------------------------------------------------------- layers

ByteStream BodyOf(std::size_t n) {
  ByteStream s;
  for (std::size_t i = 0; i < n; ++i) s.WriteU8(static_cast<std::uint8_t>(0xA0 + i));
  return s;
}

// Sizes before any layer, after TStreamC, and after TStreamI on top.
struct LayerCase {
  std::size_t body;
  std::size_t afterInner;
  std::size_t afterBoth;
};

TEST(CipherLayerTest, PaddingSizesPositionsAndRoundTrip) {
  // Both layers pad to the next multiple of 8 strictly above the size, n / 8 * 8 + 8. So 17 gives
  // 24, an exact 16 also gives 24, and 0 gives 8.
  const LayerCase cases[] = {{0, 8, 16}, {3, 8, 16}, {7, 8, 16}, {8, 16, 24}, {16, 24, 32}, {17, 24, 32}};
  TStreamI outer;
  outer.SetKey("fixed key text of the exchange");
  TStreamC inner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ByteStream s = BodyOf(c.body);
    const Bytes original = s.Bytes();

    inner.SetKey("session-1");
    inner.Encode(s);
    EXPECT_EQ(s.Size(), c.afterInner);
    // TStreamC leaves the position at 0, while TStreamI leaves it at the end; the checks below pin
    // down both behaviours.
    EXPECT_EQ(s.Position(), 0u);
    outer.Encode(s);
    EXPECT_EQ(s.Size(), c.afterBoth);
    EXPECT_EQ(s.Position(), c.afterBoth);

    // What a client does with the reply: outer layer off; the outer layer
    // always added one whole block to whole blocks, so drop it; inner off.
    outer.Decode(s);
    EXPECT_EQ(s.Size(), c.afterBoth);
    EXPECT_EQ(s.Position(), 0u);
    // The extra outer block decrypts to zero bytes, which is why it can be dropped by size alone.
    for (std::size_t i = c.afterInner; i < c.afterBoth; ++i) EXPECT_EQ(s.Data()[i], 0);
    s.Resize(c.afterInner);
    inner.Decode(s);
    EXPECT_EQ(s.Position(), 0u);
    Bytes expected = original;
    // Inner decoding keeps the full padded length, so the caller must know the true body length.
    expected.resize(c.afterInner, 0);  // the inner padding stays, as zero bytes
    EXPECT_EQ(s.Bytes(), expected);
  }
}

TEST(CipherLayerTest, LayersEqualPlainEcbUnderZeroPaddedKey) {
  std::mt19937 rng(4242);
  ByteStream body(RandomBytes(rng, 61));
  Bytes padded = body.Bytes();
  // 61 bytes pad to 64 under both layers, so each layer must equal plain ECB over the zero-filled
  // 64 bytes.
  padded.resize(64, 0);

  if (GcryptHas(GCRY_CIPHER_CAST5)) {
    TStreamC inner;
    // The key is cut to its first 16 bytes, which are the same bytes given to libgcrypt below.
    inner.SetKey("SessionString-26-bytes-long");  // cut to 16 bytes
    ByteStream s = body;
    inner.Encode(s);
    Bytes theirs = padded;
    GcryptEcb(GCRY_CIPHER_CAST5, Bytes(reinterpret_cast<const std::uint8_t*>("SessionString-26"),
                                       reinterpret_cast<const std::uint8_t*>("SessionString-26") + 16),
              theirs, true);
    EXPECT_EQ(s.Bytes(), theirs);
  }
  if (GcryptHas(GCRY_CIPHER_IDEA)) {
    TStreamI outer;
    // The key text ends at its first zero byte, so "def" plays no part.
    outer.SetKey(std::string_view("abc\0def", 7));  // key bytes "abc", zero padded
    ByteStream s = body;
    outer.Encode(s);
    Bytes key16 = {'a', 'b', 'c'};
    key16.resize(16, 0);
    Bytes theirs = padded;
    GcryptEcb(GCRY_CIPHER_IDEA, key16, theirs, true);
    EXPECT_EQ(s.Bytes(), theirs);
  }
}

// Encrypting a fixed 21-byte body gives 24 bytes that stand in for the key schedule, so two layers
// can be compared as keyed alike or not.
Bytes InnerOf(const TStreamC& c) {
  ByteStream s = BodyOf(21);
  c.Encode(s);
  return s.Bytes();
}

Bytes OuterOf(const TStreamI& i) {
  ByteStream s = BodyOf(21);
  i.Encode(s);
  return s.Bytes();
}

TEST(CipherLayerTest, SessionKeyDerivation) {
  struct KeyCase {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  using namespace std::string_view_literals;
  const KeyCase cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ"sv, "ABCDEFGHIJKLMNOP"sv, true},  // only 16 bytes count
      {"ab\0cd"sv, "ab"sv, true},                                     // up to the first zero
      {"ABCDEFGHIJKLMNOP"sv, "ABCDEFGHIJKLMNOQ"sv, false},
      {"ab"sv, "ab\0\0"sv, true},
      {"ab"sv, "abc"sv, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    TStreamC x, y;
    x.SetKey(c.a);
    y.SetKey(c.b);
    EXPECT_EQ(InnerOf(x) == InnerOf(y), c.same);
    TStreamI p, q;
    p.SetKey(c.a);
    q.SetKey(c.b);
    EXPECT_EQ(OuterOf(p) == OuterOf(q), c.same);
  }
}

TEST(CipherLayerTest, RoundsFollowTheUnpaddedKeyLength) {
  // Rounds depend on the key length counted up to the first zero: 10 bytes or fewer give 12, and
  // 11 or more give 16. The last case has 10 bytes before its zero.
  const std::pair<std::string_view, int> cases[] = {
      {"a", 12}, {"0123456789", 12}, {"0123456789A", 16}, {"0123456789ABCDEF", 16},
      {"0123456789ABCDEFGHIJ", 16}, {std::string_view("0123456789\0ABC", 14), 12}};
  for (const auto& [key, rounds] : cases) {
    TStreamC c;
    c.SetKey(key);
    EXPECT_EQ(c.Rounds(), rounds) << key;
  }
}

TEST(CipherLayerTest, KeyTextWithoutKeyBytesKeepsTheSchedule) {
  using namespace std::string_view_literals;
  TStreamC c;
  c.SetKey("previous");
  const Bytes inner = InnerOf(c);
  TStreamI i;
  i.SetKey("previous");
  const Bytes outer = OuterOf(i);
  // Key text that is empty or starts with a zero byte gives no key bytes, and the previous
  // schedule stays in force.
  for (std::string_view empty : {""sv, "\0"sv, "\0xyz"sv}) {
    c.SetKey(empty);
    i.SetKey(empty);
    EXPECT_EQ(InnerOf(c), inner);
    EXPECT_EQ(OuterOf(i), outer);
  }
}

// A TStreamC that was never keyed encrypts exactly like one keyed with "K4T7", and an empty SetKey
// keeps that default.
TEST(CipherLayerTest, NewSessionLayerIsKeyedWithDefaultSession) {
  TStreamC fresh;
  TStreamC keyed;
  keyed.SetKey("K4T7");
  EXPECT_EQ(fresh.Rounds(), 12);
  EXPECT_EQ(InnerOf(fresh), InnerOf(keyed));
  fresh.SetKey("");
  EXPECT_EQ(InnerOf(fresh), InnerOf(keyed));
}

TEST(CipherLayerTest, DecodeLeavesTrailingIncompleteBlock) {
  TStreamI outer;
  outer.SetKey("fixed");
  // Decoding handles whole blocks only. Of 21 bytes, the first 16 are decrypted and the 5 trailing
  // bytes stay as they were; an empty stream stays empty.
  ByteStream s = BodyOf(13);  // one block and 5 loose bytes
  outer.Encode(s);            // 16 bytes
  s.Resize(16 + 5);
  for (std::size_t i = 16; i < 21; ++i) s.Data()[i] = static_cast<std::uint8_t>(i);
  outer.Decode(s);
  ASSERT_EQ(s.Size(), 21u);
  EXPECT_EQ(s.Position(), 0u);
  const Bytes original = BodyOf(13).Bytes();
  EXPECT_TRUE(std::equal(original.begin(), original.end(), s.Bytes().begin()));
  for (std::size_t i = 16; i < 21; ++i) EXPECT_EQ(s.Data()[i], i);

  ByteStream empty;
  outer.Decode(empty);
  EXPECT_EQ(empty.Size(), 0u);
}

// ---------------------------------------------------------------- scrambling

TEST(TextScrambleTest, Unscramble) {
  using namespace std::string_view_literals;
  // Unscrambling rotates byte i left by 7 - i % 8, so position 7 stays unchanged and the pattern
  // repeats every 8 bytes. For example, 0x81 at position 1 rotates left by 6 to 0x60.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {""sv, ""sv},
      {"\x01"sv, "\x80"sv},                                   // rotated left by 7
      {"\x01\x01"sv, "\x80\x40"sv},                           // by 7, then by 6
      {"\0\0\0\0\0\0\0\x5A"sv, "\0\0\0\0\0\0\0\x5A"sv},       // position 7 unchanged
      {"\0\0\0\0\0\0\0\0\x01"sv, "\0\0\0\0\0\0\0\0\x80"sv},   // position 8 like position 0
      {"\x81\x81\x81\x81\x81\x81\x81\x81"sv, "\xC0\x60\x30\x18\x0C\x06\x03\x81"sv},
  };
  for (const auto& [stored, plain] : cases) {
    EXPECT_EQ(UnscrambleText(stored), plain);
    EXPECT_EQ(ScrambleText(plain), stored);
  }
}

TEST(TextScrambleTest, RoundTripKeepsLengthAndZeroBytes) {
  std::mt19937 rng(5);
  for (int n = 0; n < 100; ++n) {
    std::string plain(static_cast<std::size_t>(n), '\0');
    // About a quarter of the bytes are zero. A rotation maps zero to zero and only zero to zero,
    // so zeros must keep their places.
    for (auto& ch : plain) ch = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
    const std::string stored = ScrambleText(plain);
    ASSERT_EQ(stored.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(stored[i] == 0, plain[i] == 0);
    EXPECT_EQ(UnscrambleText(stored), plain);
  }
}

}  // namespace
}  // namespace nxr::server
