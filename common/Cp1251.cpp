/*
 * Converts between Windows-1251 bytes and UTF-8 through Unicode code points. ToUnicode and
 * FromUnicode map one byte each way: 0x00..0x7F map to themselves, 0xC0..0xFF form one contiguous
 * Cyrillic range, and 0x80..0xBF go through a 64-entry table. Upper-casing is built once from the
 * same mappings into a 256-byte table, so case handling never depends on the process locale.
 */
#include "Cp1251.h"

#include <array>
#include <cstdint>

namespace nxr {
namespace {

// Unicode code points of bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F.
constexpr std::array<char16_t, 64> kHigh = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

char32_t ToUnicode(unsigned char b) {
  if (b < 0x80) return b;
  if (b >= 0xC0) return 0x0410 + (b - 0xC0);
  return kHigh[b - 0x80];
}

int FromUnicode(char32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  if (cp >= 0x0410 && cp <= 0x044F) return static_cast<int>(0xC0 + (cp - 0x0410));
  // Linear search of the table; the U+FFFD entry is skipped, so a replacement character yields -1
  // and becomes '?' rather than the undefined byte.
  for (int i = 0; i < 64; ++i)
    if (kHigh[i] == cp && cp != 0xFFFD) return 0x80 + i;
  return -1;
}

char32_t UpperUnicode(char32_t cp) {
  if (cp >= 'a' && cp <= 'z') return cp - 0x20;
  if (cp >= 0x0430 && cp <= 0x044F) return cp - 0x20;
  // Moves 0x0450..0x045F down to 0x0400..0x040F, the capitals of the same letters.
  if (cp >= 0x0450 && cp <= 0x045F) return cp - 0x50;
  if (cp == 0x0491) return 0x0490;
  return cp;
}

const std::array<unsigned char, 256>& Upper() {
  static const std::array<unsigned char, 256> table = [] {
    std::array<unsigned char, 256> t{};
    for (int b = 0; b < 256; ++b) {
      int up = FromUnicode(UpperUnicode(ToUnicode(static_cast<unsigned char>(b))));
      // Each byte goes to Unicode, is upper-cased and comes back: 0xE0 is U+0430, upper U+0410,
      // byte 0xC0. An upper form with no byte of its own leaves the byte unchanged.
      t[b] = static_cast<unsigned char>(up < 0 ? b : up);
    }
    return t;
  }();
  return table;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Three bytes suffice here, because every code point ToUnicode yields is below 0x10000.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Cp1251ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char b : s) AppendUtf8(out, ToUnicode(b));
  return out;
}

std::string Utf8ToCp1251(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (b < 0x80) { cp = b; len = 1; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; len = 2; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; len = 3; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; len = 4; }
    else { out += '?'; ++i; continue; }
    // A sequence cut off by the end of the input yields one '?' and ends the loop.
    if (i + len > s.size()) { out += '?'; break; }
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (c & 0x3F);
    }
    // A bad continuation byte costs only the lead byte, so the byte that broke the sequence is
    // decoded again as a possible lead.
    if (!ok) { out += '?'; ++i; continue; }
    // Over-long forms (C0 AF for '/') and surrogates are not characters: a
    // name must never turn into a path separator on the way.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The code point must need all len bytes. C0 AF gives 0x2F with len 2, which is below kMin[2]
    // = 0x80, so it becomes '?' and both bytes are skipped.
    if (cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      out += '?';
      i += len;
      continue;
    }
    int mapped = FromUnicode(cp);
    out += mapped < 0 ? '?' : static_cast<char>(mapped);
    i += len;
  }
  return out;
}

char UpperCp1251(char c) { return static_cast<char>(Upper()[static_cast<unsigned char>(c)]); }

std::string UpperCp1251(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperCp1251(c);
  return out;
}

bool EqualsIgnoreCaseCp1251(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (UpperCp1251(a[i]) != UpperCp1251(b[i])) return false;
  return true;
}

}  // namespace nxr
