/*
 * Decodes base64 as a stream and encodes it in one go, both using the same alphabet. Decode
 * carries a partial group from one call to the next in pending_ and count_. Finish flushes a group
 * left at the end. DecodeAll runs both over a single text.
 */
#include "agent/engine/base/TBase64Decoder.h"

#include <array>

namespace nxr::engine {
namespace {

// In the table, alphabet characters map to 0..63, so these two flag bits lie above the six data
// bits and never collide with a real value.
constexpr std::uint8_t kSkip = 0x80;
constexpr std::uint8_t kPad = 0x40;

constexpr std::array<std::uint8_t, 256> MakeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kSkip;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  t['='] = kPad;
  return t;
}

constexpr std::array<std::uint8_t, 256> kTable = MakeTable();
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::size_t TBase64Decoder::Decode(std::string_view text, std::uint8_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::uint8_t* o = out;
  // The state is worked on in locals and written back only when the text is used up.
  std::uint32_t pending = pending_;
  int count = count_;
  for (;;) {
    // Fast path: whole groups of four alphabet characters at a group boundary.
    if (count == 0) {
      // Eight characters at a time, and only while at least eight remain; a shorter tail goes
      // through the slow path.
      while (end - p >= 8) {
        const std::uint32_t a = kTable[p[0]], b = kTable[p[1]], c = kTable[p[2]], d = kTable[p[3]];
        const std::uint32_t e = kTable[p[4]], f = kTable[p[5]], g = kTable[p[6]], h = kTable[p[7]];
        // A skip or pad flag in any of the eight stops the fast path before p moves on, so the
        // slow path then handles those characters one by one.
        if ((a | b | c | d | e | f | g | h) & 0xC0) break;
        // Four six-bit values make 24 bits, which are written as three bytes, high byte first.
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        const std::uint32_t w = (e << 18) | (f << 12) | (g << 6) | h;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
        o[3] = static_cast<std::uint8_t>(w >> 16);
        o[4] = static_cast<std::uint8_t>(w >> 8);
        o[5] = static_cast<std::uint8_t>(w);
        o += 6;
        p += 8;
      }
    }
    // After the slow path completes a group, count is 0 again, so the loop goes back to the fast
    // path.
    if (p == end) break;
    // Slow path: one character.
    const std::uint8_t v = kTable[*p++];
    if (v & kSkip) continue;
    // '=' flushes the group in hand. Two characters hold 12 bits, and the top 8 make one byte
    // (pending >> 4). Three hold 18 bits, which give bits 17..10 and 9..2. One character, or '='
    // at a group boundary, gives nothing.
    if (v & kPad) {
      if (count == 2) {
        *o++ = static_cast<std::uint8_t>(pending >> 4);
      } else if (count == 3) {
        *o++ = static_cast<std::uint8_t>(pending >> 10);
        *o++ = static_cast<std::uint8_t>(pending >> 2);
      }
      pending = 0;
      count = 0;
      continue;
    }
    pending = (pending << 6) | v;
    if (++count == 4) {
      *o++ = static_cast<std::uint8_t>(pending >> 16);
      *o++ = static_cast<std::uint8_t>(pending >> 8);
      *o++ = static_cast<std::uint8_t>(pending);
      pending = 0;
      count = 0;
    }
  }
  pending_ = pending;
  count_ = count;
  return static_cast<std::size_t>(o - out);
}

std::size_t TBase64Decoder::Finish(std::uint8_t* out) {
  std::size_t n = 0;
  if (count_ == 2) {
    out[n++] = static_cast<std::uint8_t>(pending_ >> 4);
  } else if (count_ == 3) {
    out[n++] = static_cast<std::uint8_t>(pending_ >> 10);
    out[n++] = static_cast<std::uint8_t>(pending_ >> 2);
  }
  Reset();
  return n;
}

std::string TBase64Decoder::DecodeAll(std::string_view text) {
  TBase64Decoder d;
  // The two extra bytes leave room for Finish after Decode has used up to MaxDecodedSize bytes.
  std::string out(MaxDecodedSize(text.size()) + 2, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  std::size_t n = d.Decode(text, o);
  n += d.Finish(o + n);
  out.resize(n);
  return out;
}

void Base64EncodeAppend(const std::uint8_t* data, std::size_t n, std::string& out) {
  const std::size_t start = out.size();
  // Each started group of three bytes takes four characters; for example, 4 bytes take (4+2)/3*4 =
  // 8.
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One leftover byte fills two characters from its 8 bits, followed by "=="; two leftover bytes
  // fill three characters and one '='.
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  Base64EncodeAppend(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
  return out;
}

}  // namespace nxr::engine
