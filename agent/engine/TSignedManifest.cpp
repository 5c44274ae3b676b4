/*
 * Reads, writes and checks the signature document that vouches for a manifest. The document is a
 * header line, a sequence, an expiry moment and the manifest's size and hash, followed by one or
 * more signature lines. Parse accepts only that exact line order and strict forms of numbers and
 * times. SignedText rebuilds the signed lines from the parsed fields, and Verify checks the
 * signatures over that rebuilt text with libsodium before it tests the sequence against the last
 * one accepted and the expiry against now. ReadBinding reads a size and hash pair from an XML
 * element.
 */
#include "agent/engine/TSignedManifest.h"

#include <sodium.h>

#include <cstdio>

#include "agent/engine/TContentHash.h"

namespace nxr::engine {
namespace {

// This is the first line of every document and of the text the signatures cover, and Parse
// compares it whole.
constexpr std::string_view kHeader = "nxupd-signed 1";

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Negative years are shifted down first so that the division rounds toward negative infinity and
  // they land in the right 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 from 1970-01-01 to 0000-03-01, undoing the last step of DaysFromCivil.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February of the following year,
  // which the next line adds back to y.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// A decimal number without sign or leading zeros, at most max.
std::optional<std::uint64_t> ParseCount(std::string_view s, std::uint64_t max) {
  // Refuses empty text, more than 19 digits and leading zeros, so "0" passes and "07" does not.
  // Nineteen digits cannot overflow 64 bits.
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
  // Only exactly 16 lowercase hex digits are accepted; uppercase letters are refused.
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Splits off the next line (without its "\n"); false when there is no
// complete line left.
bool NextLine(std::string_view& rest, std::string_view& line) {
  const std::size_t nl = rest.find('\n');
  // A trailing fragment without "\n" stays in rest, which lets Parse report a document that is cut
  // short.
  if (nl == std::string_view::npos) return false;
  line = rest.substr(0, nl);
  rest.remove_prefix(nl + 1);
  return true;
}

// "word value": the value when line starts with that word and one space.
std::optional<std::string_view> Field(std::string_view line, std::string_view word) {
  // The value must not be empty: "sequence" and "sequence " are both refused, and "sequences 1"
  // fails the space test.
  if (line.size() <= word.size() + 1 || line.substr(0, word.size()) != word || line[word.size()] != ' ')
    return std::nullopt;
  return line.substr(word.size() + 1);
}

}  // namespace

// Gives readable text for each verdict; a value outside the enumeration gives "?".
const char* TrustVerdictName(TTrustVerdict v) {
  switch (v) {
    case TTrustVerdict::Trusted: return "trusted";
    case TTrustVerdict::Malformed: return "malformed signature document";
    case TTrustVerdict::UnknownKey: return "not signed by a trusted key";
    case TTrustVerdict::BadSignature: return "signature does not match";
    case TTrustVerdict::Rollback: return "older than a publication already accepted";
    case TTrustVerdict::Expired: return "expired";
    case TTrustVerdict::Mismatch: return "differs from what the signature binds";
    case TTrustVerdict::Unbound: return "not bound by the signature";
    case TTrustVerdict::NoState: return "the trust state cannot be kept";
  }
  return "?";
}

std::string FormatUtc(std::int64_t seconds) {
  // Splits the seconds into days and a non-negative time of day. For example, -1 gives day -1 and
  // 86399 seconds, printed as 1969-12-31T23:59:59Z.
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
  // Only the exact 20-character form, such as 2030-01-01T00:00:00Z, is taken: no fractions and no
  // offsets.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      // -1 marks a non-digit; the lower bound of each field below then refuses it.
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  // Moments before 1970 are refused, so the result is never negative.
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February 29 passes only in leap years: 2024-02-29 is accepted and 2100-02-29 is not.
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
  // For example, 1970-01-02T00:00:01Z gives 1 * 86400 + 1 = 86401.
  return DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

std::string TSignedManifest::SignedText() const {
  // These are exactly the bytes the signatures cover, with every line ending in "\n", the last one
  // included.
  std::string out(kHeader);
  out += "\nsequence " + std::to_string(Sequence);
  out += "\nexpires " + FormatUtc(Expires);
  out += "\nmanifest " + std::to_string(ManifestSize) + " " + ManifestHash + "\n";
  return out;
}

std::string TSignedManifest::Document() const {
  std::string out = SignedText();
  for (const TSignature& s : Signatures) {
    // The buffer is sized for a 64-byte signature: 88 base64 characters plus the terminating zero
    // that sodium_base64_ENCODED_LEN counts.
    char b64[sodium_base64_ENCODED_LEN(64, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, s.Bytes.data(), s.Bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out += "signature " + s.KeyId + " " + b64 + "\n";
  }
  return out;
}

std::optional<TSignedManifest> TSignedManifest::Parse(std::string_view bytes, std::string& why) {
  InitSodium();
  // The size limit is checked before any line is read.
  if (bytes.size() > kMaxSignatureDocumentBytes) {
    why = "longer than " + std::to_string(kMaxSignatureDocumentBytes) + " bytes";
    return std::nullopt;
  }
  std::string_view rest = bytes;
  std::string_view line;
  TSignedManifest m;
  // Each refusal sets why and returns an empty optional, and the half-filled m is dropped.
  auto fail = [&](std::string text) {
    why = std::move(text);
    return std::nullopt;
  };
  if (!NextLine(rest, line) || line != kHeader) return fail("does not start with \"nxupd-signed 1\"");
  std::optional<std::string_view> f;
  if (!NextLine(rest, line) || !(f = Field(line, "sequence"))) return fail("no sequence line");
  const auto seq = ParseCount(*f, static_cast<std::uint64_t>(INT64_MAX));
  // The sequence must be at least 1 and fit a signed 64-bit number.
  if (!seq || *seq == 0) return fail("sequence is not a number from 1");
  m.Sequence = *seq;
  if (!NextLine(rest, line) || !(f = Field(line, "expires"))) return fail("no expires line");
  const auto expires = ParseUtc(*f);
  if (!expires) return fail("expires is not a yyyy-mm-ddThh:mm:ssZ moment");
  m.Expires = *expires;
  if (!NextLine(rest, line) || !(f = Field(line, "manifest"))) return fail("no manifest line");
  // The manifest line reads "manifest <size> <hash>"; everything after the first space is taken as
  // the hash.
  const std::size_t sp = f->find(' ');
  if (sp == std::string_view::npos) return fail("the manifest line has no hash");
  // Sizes are limited to 2^62, so the cast to a signed 64-bit size cannot wrap.
  const auto size = ParseCount(f->substr(0, sp), std::uint64_t{1} << 62);
  if (!size) return fail("the manifest's size is not a number");
  m.ManifestSize = static_cast<std::int64_t>(*size);
  m.ManifestHash = std::string(f->substr(sp + 1));
  if (!TContentHash::IsHexDigest(m.ManifestHash)) return fail("the manifest's hash is not 64 hex digits");
  // Every remaining line must be a complete signature line; an empty line or any other word ends
  // the parse with a refusal.
  while (!rest.empty()) {
    if (!NextLine(rest, line)) return fail("cut short: the last line has no end");
    if (!(f = Field(line, "signature"))) return fail("a line after the signed lines is not a signature");
    // The count is tested before the new signature is added, so at most kMaxSignatures are kept.
    if (m.Signatures.size() == kMaxSignatures) return fail("more than " + std::to_string(kMaxSignatures) + " signatures");
    TSignature s;
    const std::size_t cut = f->find(' ');
    if (cut == std::string_view::npos || !IsKeyId(f->substr(0, cut))) return fail("a signature names no key id");
    s.KeyId = std::string(f->substr(0, cut));
    const std::string_view b64 = f->substr(cut + 1);
    // The base64 text must be exactly 88 characters, and DecodeBase64Exact must fill the signature
    // bytes from it.
    if (b64.size() != sodium_base64_ENCODED_LEN(64, sodium_base64_VARIANT_ORIGINAL) - 1 ||
        !DecodeBase64Exact(b64, s.Bytes.data(), s.Bytes.size()))
      return fail("a signature is not 64 bytes of base64");
    m.Signatures.push_back(std::move(s));
  }
  // A document holding only the signed lines is refused.
  if (m.Signatures.empty()) return fail("no signature");
  return m;
}

TTrustVerdict TSignedManifest::Verify(const TTrustKeys& keys, std::int64_t now, std::uint64_t lastSequence,
                                      std::string& why) const {
  InitSodium();
  // The text is rebuilt from the parsed fields, so Document and Verify agree on the bytes a
  // signature covers.
  const std::string text = SignedText();
  bool configured = false;
  bool good = false;
  std::string badId;
  // Signatures under key ids that keys does not hold are skipped. The first signature that
  // verifies under a configured key ends the loop, so a single good signature is enough here.
  for (const TSignature& s : Signatures) {
    const TTrustKey* key = keys.Find(s.KeyId);
    if (!key) continue;
    configured = true;
    if (crypto_sign_verify_detached(s.Bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                    text.size(), key->Bytes.data()) == 0) {
      good = true;
      break;
    }
    // Keeps the last configured key whose signature failed, for the message below.
    badId = s.KeyId;
  }
  // UnknownKey only when no signature names a configured key; the message lists every key id of
  // the document in order.
  if (!configured) {
    why = "signed only by keys that are not configured (";
    for (std::size_t i = 0; i < Signatures.size(); ++i) why += (i ? ", " : "") + Signatures[i].KeyId;
    why += ")";
    return TTrustVerdict::UnknownKey;
  }
  if (!good) {
    why = "the signature of key " + badId + " does not match";
    return TTrustVerdict::BadSignature;
  }
  // An equal sequence passes: with lastSequence 5, sequence 5 is trusted and 4 is Rollback.
  // Rollback is tested before expiry.
  if (Sequence < lastSequence) {
    why = "sequence " + std::to_string(Sequence) + " is older than " + std::to_string(lastSequence) +
          ", which this agent already accepted";
    return TTrustVerdict::Rollback;
  }
  // The expiry moment itself already counts: a now equal to Expires is Expired.
  if (now >= Expires) {
    why = "expired at " + FormatUtc(Expires);
    return TTrustVerdict::Expired;
  }
  // On success why is emptied, so it never carries an earlier message.
  why.clear();
  return TTrustVerdict::Trusted;
}

std::optional<TBinding> ReadBinding(pugi::xml_node node, const char* sizeAttr, const char* hashAttr) {
  const pugi::xml_attribute size = node.attribute(sizeAttr);
  const pugi::xml_attribute hash = node.attribute(hashAttr);
  // Both attributes must be present, the size must be a count up to 2^62 without leading zeros,
  // and the hash must pass the hex digest test; otherwise there is no binding.
  if (!size || !hash) return std::nullopt;
  const auto n = ParseCount(size.value(), std::uint64_t{1} << 62);
  if (!n || !TContentHash::IsHexDigest(hash.value())) return std::nullopt;
  return TBinding{static_cast<std::int64_t>(*n), hash.value()};
}

}  // namespace nxr::engine
