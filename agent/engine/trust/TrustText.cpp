/*
 * Implements the shared line grammar: fixed-form UTC moments, unsigned counts, key ids, site
 * names, a line reader, and the signature lines with Ed25519 signing and counting through
 * libsodium. A document is parsed by pulling lines from TLineReader in their fixed order and
 * checking each value with these helpers. ReadSignatureLines then takes everything that is left.
 * CountSignatures checks the signed text against the trusted keys. The reader keeps only a
 * string_view, so the text must outlive it.
 */
#include "agent/engine/trust/TrustText.h"

#include <sodium.h>

#include <cstdio>

#include "agent/engine/trust/TContentHash.h"

namespace nxr::engine {
namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so the leap day falls last. Traced: 1970-01-01 gives y 1969,
  // era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // The era is floored for negative day counts, so days before 1970 land in the right 400-year
  // cycle.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

std::string FormatUtc(std::int64_t seconds) {
  // Division truncates toward zero, so a negative remainder is moved into the previous day: -1
  // gives days -1 and rem 86399, printed as 1969-12-31T23:59:59Z.
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return buf;
}

std::optional<std::int64_t> ParseUtc(std::string_view t) {
  // The exact length of 20 and the fixed separators leave no room for fractions, offsets or
  // lowercase markers.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      // A non-digit makes the field -1, which every range check below rejects.
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  // Years from 1970 keep every result non-negative, and second 60 is refused.
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February has 29 days only in a Gregorian leap year: 2024-02-29 passes, 2100-02-29 fails.
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
  return DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

std::optional<std::uint64_t> ParseCount(std::string_view s, std::uint64_t max) {
  // At most 19 digits stays below 10^19, which fits in 64 bits, so the loop cannot overflow. "0"
  // is accepted, but "00" and "07" are not.
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

bool IsKeyId(std::string_view s) {
  // Only lowercase hex digits are accepted, so a capital letter makes the id invalid.
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool IsSiteName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The first character must be a letter or digit, so "-x" and ".site" fail even though later
  // characters may be dots, underscores or hyphens.
  if (!alnum(s[0])) return false;
  for (char c : s)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool TLineReader::Next(std::string_view& line) {
  const std::size_t nl = rest_.find('\n');
  // A last line without its newline is never returned and stays in rest_, so AtEnd remains false
  // and a cut-off document can be told apart from a finished one.
  if (nl == std::string_view::npos) return false;
  line = rest_.substr(0, nl);
  rest_.remove_prefix(nl + 1);
  return true;
}

std::optional<std::string_view> TLineReader::Field(std::string_view word) {
  std::string_view line;
  if (!Next(line)) return std::nullopt;
  // The value must not be empty: "site ", "site" and "sitex y" all fail.
  if (line.size() <= word.size() + 1 || line.substr(0, word.size()) != word || line[word.size()] != ' ')
    return std::nullopt;
  return line.substr(word.size() + 1);
}

bool TLineReader::PeekWord(std::string_view word) const {
  // Nothing is taken, and "word" at the very end of the text, with no space after it, does not
  // count.
  return rest_.size() > word.size() && rest_.substr(0, word.size()) == word && rest_[word.size()] == ' ';
}

std::string SignatureLines(const std::vector<TSignature>& signatures) {
  std::string out;
  for (const TSignature& s : signatures) {
    // The buffer holds the 88 base64 characters for 64 bytes, plus the terminating NUL that
    // sodium_bin2base64 writes.
    char b64[sodium_base64_ENCODED_LEN(64, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, s.Bytes.data(), s.Bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out += "signature " + s.KeyId + " " + b64 + "\n";
  }
  return out;
}

bool ReadSignatureLines(TLineReader& in, std::vector<TSignature>& out, std::string& why) {
  InitSodium();
  out.clear();
  while (!in.AtEnd()) {
    std::string_view line;
    if (!in.Next(line)) {
      why = "cut short: the last line has no end";
      return false;
    }
    constexpr std::string_view kWord = "signature ";
    // No blank line or other word may follow the signed lines.
    if (line.substr(0, kWord.size()) != kWord) {
      why = "a line after the signed lines is not a signature";
      return false;
    }
    // The limit is checked before the line is parsed, so a seventeenth signature line fails even
    // when it is malformed.
    if (out.size() == kMaxSignatures) {
      why = "more than " + std::to_string(kMaxSignatures) + " signatures";
      return false;
    }
    const std::string_view f = line.substr(kWord.size());
    TSignature s;
    const std::size_t cut = f.find(' ');
    if (cut == std::string_view::npos || !IsKeyId(f.substr(0, cut))) {
      why = "a signature names no key id";
      return false;
    }
    s.KeyId = std::string(f.substr(0, cut));
    const std::string_view b64 = f.substr(cut + 1);
    // The length excludes the NUL counted by ENCODED_LEN, so exactly 88 characters are required
    // before decoding.
    if (b64.size() != sodium_base64_ENCODED_LEN(64, sodium_base64_VARIANT_ORIGINAL) - 1 ||
        !DecodeBase64Exact(b64, s.Bytes.data(), s.Bytes.size())) {
      why = "a signature is not 64 bytes of base64";
      return false;
    }
    out.push_back(std::move(s));
  }
  if (out.empty()) {
    why = "no signature";
    return false;
  }
  return true;
}

TSignatureCount CountSignatures(std::string_view text, const std::vector<TSignature>& signatures,
                                const TTrustKeys& keys) {
  InitSodium();
  TSignatureCount count;
  std::vector<std::string> counted;
  for (const TSignature& s : signatures) {
    const TTrustKey* key = keys.Find(s.KeyId);
    // Signatures by keys that are not listed are ignored: they are neither counted nor reported as
    // bad.
    if (!key) continue;
    bool seen = false;
    for (const std::string& id : counted) seen = seen || id == s.KeyId;
    // Only keys already counted as valid are skipped, so a key whose earlier signature failed is
    // tried again. Example: A bad, A good, B good gives Valid 2 and BadKeyId A.
    if (seen) continue;
    if (crypto_sign_verify_detached(s.Bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                    key->Bytes.data()) == 0) {
      counted.push_back(s.KeyId);
      ++count.Valid;
    } else if (count.BadKeyId.empty()) {
      count.BadKeyId = s.KeyId;
    }
  }
  return count;
}

TSignature SignText(std::string_view text, const unsigned char* secretKey, const TTrustKey& publicKey) {
  InitSodium();
  TSignature s;
  // The id comes from publicKey, not from secretKey, so CountSignatures accepts the signature only
  // when both belong to the same key pair.
  s.KeyId = publicKey.Id;
  crypto_sign_detached(s.Bytes.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       secretKey);
  return s;
}

}  // namespace nxr::engine
