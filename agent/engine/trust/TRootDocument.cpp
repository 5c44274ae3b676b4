/*
 * Reads, writes and checks root documents. Parse takes the fixed line order and limits described
 * in the header, and SignedText writes the same lines back as the bytes the signatures cover.
 * VerifySuccessor and VerifySigned count signatures against one role's keys and threshold through
 * the local Threshold helper, and a refusal leaves its reason in why. RootUrl and ParseThreshold
 * are small helpers for locating root versions and reading an administrator's threshold.
 */
#include "agent/engine/trust/TRootDocument.h"

namespace nxr::engine {
namespace {

constexpr std::string_view kHeader = "nxupd-root 1";

// "k of n" for a reason text.
std::string Counted(std::size_t valid, std::size_t threshold, const char* role) {
  return std::to_string(valid) + " of the " + std::to_string(threshold) + " " + role + " signatures needed";
}

// Trusted once at least threshold signatures are valid for the given keys. Otherwise why starts
// with a count, e.g. 1 valid of 2 gives "1 of the 2 signing signatures needed". A signature that
// fails under a known key makes the result BadSignature naming that key; when there is none, the
// result is UnknownKey and every signature's key id is listed.
TTrustVerdict Threshold(std::string_view text, const std::vector<TSignature>& sigs, const TTrustKeys& keys,
                        std::size_t threshold, const char* role, std::string& why) {
  const TSignatureCount c = CountSignatures(text, sigs, keys);
  if (c.Valid >= threshold) return TTrustVerdict::Trusted;
  why = Counted(c.Valid, threshold, role);
  if (!c.BadKeyId.empty()) {
    why += "; the signature of key " + c.BadKeyId + " does not match";
    return TTrustVerdict::BadSignature;
  }
  why += " (signed by ";
  for (std::size_t i = 0; i < sigs.size(); ++i) why += (i ? ", " : "") + sigs[i].KeyId;
  why += ")";
  return TTrustVerdict::UnknownKey;
}

// Reads consecutive lines starting with word until another word comes, so a role's keys must stand
// together. Each must decode as a key and be 44 characters, the padded base64 length of a 32-byte
// Ed25519 key. A repeated key id or a seventeenth key (kMaxRoleKeys is 16) rejects the whole
// document.
bool ReadKeys(TLineReader& in, std::string_view word, TTrustKeys& keys, std::string& why) {
  while (in.PeekWord(word)) {
    const auto f = in.Field(word);
    const auto key = f ? TTrustKey::Decode(*f) : std::nullopt;
    if (!key || f->size() != 44) {
      why = std::string("a ") + std::string(word) + " line holds no public key";
      return false;
    }
    if (keys.Find(key->Id)) {
      why = std::string("a ") + std::string(word) + " is listed twice";
      return false;
    }
    if (keys.Keys().size() == kMaxRoleKeys) {
      why = "more than " + std::to_string(kMaxRoleKeys) + " " + std::string(word) + " lines";
      return false;
    }
    keys.Add(*key);
  }
  return true;
}

}  // namespace

TRootDocument TRootDocument::FromKeys(const TTrustKeys& keys, std::size_t threshold) {
  TRootDocument r;
  r.RootKeys = keys;
  r.SigningKeys = keys;
  r.RootThreshold = threshold;
  r.SigningThreshold = threshold;
  return r;
}

// Lines are written in the order Parse reads them and end with a newline, so Document appends
// signature lines directly. Signatures are checked over this rebuilt text, not over the received
// bytes.
std::string TRootDocument::SignedText() const {
  std::string out(kHeader);
  out += "\nsite " + Site;
  out += "\nversion " + std::to_string(Version);
  out += "\nexpires " + FormatUtc(Expires);
  out += "\nsequence-floor " + std::to_string(SequenceFloor);
  out += "\nroot-threshold " + std::to_string(RootThreshold) + "\n";
  for (const TTrustKey& k : RootKeys.Keys()) out += "root-key " + k.Base64() + "\n";
  out += "signing-threshold " + std::to_string(SigningThreshold) + "\n";
  for (const TTrustKey& k : SigningKeys.Keys()) out += "signing-key " + k.Base64() + "\n";
  return out;
}

std::string TRootDocument::Document() const { return SignedText() + SignatureLines(Signatures); }

std::optional<TRootDocument> TRootDocument::Parse(std::string_view bytes, std::string& why) {
  if (bytes.size() > kMaxRootDocumentBytes) {
    why = "longer than " + std::to_string(kMaxRootDocumentBytes) + " bytes";
    return std::nullopt;
  }
  TLineReader in(bytes);
  TRootDocument r;
  auto fail = [&](std::string text) {
    why = std::move(text);
    return std::nullopt;
  };
  std::string_view line;
  if (!in.Next(line) || line != kHeader) return fail("does not start with \"nxupd-root 1\"");
  std::optional<std::string_view> f;
  if (!(f = in.Field("site")) || !IsSiteName(*f)) return fail("no site line with a site name");
  r.Site = std::string(*f);
  if (!(f = in.Field("version"))) return fail("no version line");
  // Version 0 is the configured keys (FromKeys), never a served document, so a served version
  // starts at 1.
  const auto version = ParseCount(*f, static_cast<std::uint64_t>(INT64_MAX));
  if (!version || *version == 0) return fail("version is not a number from 1");
  r.Version = *version;
  if (!(f = in.Field("expires"))) return fail("no expires line");
  const auto expires = ParseUtc(*f);
  if (!expires) return fail("expires is not a yyyy-mm-ddThh:mm:ssZ moment");
  r.Expires = *expires;
  if (!(f = in.Field("sequence-floor"))) return fail("no sequence-floor line");
  const auto floor = ParseCount(*f, static_cast<std::uint64_t>(INT64_MAX));
  if (!floor) return fail("sequence-floor is not a number");
  r.SequenceFloor = *floor;
  if (!(f = in.Field("root-threshold"))) return fail("no root-threshold line");
  const auto rootThreshold = ParseCount(*f, kMaxRoleKeys);
  if (!rootThreshold || *rootThreshold == 0) return fail("root-threshold is not a number from 1");
  r.RootThreshold = *rootThreshold;
  if (!ReadKeys(in, "root-key", r.RootKeys, why)) return std::nullopt;
  // Thresholds are bounded by kMaxRoleKeys when read, and only here against the keys actually
  // listed: 2 keys with root-threshold 3 fail.
  if (r.RootKeys.Keys().size() < r.RootThreshold) return fail("fewer root keys than the root threshold");
  if (!(f = in.Field("signing-threshold"))) return fail("no signing-threshold line after the root keys");
  const auto signingThreshold = ParseCount(*f, kMaxRoleKeys);
  if (!signingThreshold || *signingThreshold == 0) return fail("signing-threshold is not a number from 1");
  r.SigningThreshold = *signingThreshold;
  if (!ReadKeys(in, "signing-key", r.SigningKeys, why)) return std::nullopt;
  if (r.SigningKeys.Keys().size() < r.SigningThreshold) return fail("fewer signing keys than the signing threshold");
  if (!ReadSignatureLines(in, r.Signatures, why)) return std::nullopt;
  return r;
}

TTrustVerdict TRootDocument::VerifySuccessor(const TRootDocument& next, std::string& why) const {
  if (next.Version != Version + 1) {
    why = "root version " + std::to_string(next.Version) + " where " + std::to_string(Version + 1) +
          " is the next one";
    // Anything but Version+1 is refused. From root 3, a next of 3 or lower is Rollback and one of
    // 5 is Malformed, since versions are walked one at a time.
    return next.Version <= Version ? TTrustVerdict::Rollback : TTrustVerdict::Malformed;
  }
  // A version 0 root built by FromKeys has no site, so the first served root may name any site;
  // after that the site must stay the same.
  if (!Site.empty() && next.Site != Site) {
    why = "root version " + std::to_string(next.Version) + " is for site \"" + next.Site + "\", not \"" + Site + "\"";
    return TTrustVerdict::WrongSite;
  }
  const std::string text = next.SignedText();
  std::string detail;
  // The new root must pass the current root's root keys first and then its own; detail keeps the
  // reason from the first check that fails.
  TTrustVerdict v = Threshold(text, next.Signatures, RootKeys, RootThreshold, "previous root's", detail);
  if (v == TTrustVerdict::Trusted)
    v = Threshold(text, next.Signatures, next.RootKeys, next.RootThreshold, "new root's", detail);
  if (v != TTrustVerdict::Trusted) {
    why = "root version " + std::to_string(next.Version) + ": " + detail;
    return v;
  }
  return TTrustVerdict::Trusted;
}

TTrustVerdict TRootDocument::VerifySigned(const TSignedManifest& sig, std::string& why) const {
  return Threshold(sig.SignedText(), sig.Signatures, SigningKeys, SigningThreshold, "signing", why);
}

// Example: manifest address a/m.xml and version 4 give a/m.xml.4.root.
std::string RootUrl(const std::string& manifestUrl, std::uint64_t version) {
  return manifestUrl + "." + std::to_string(version) + std::string(kRootSuffix);
}

// Leading and trailing spaces and tabs are ignored, and an empty or blank value means 1. Zero is
// refused, as are counts above the kMaxRoleKeys bound handed to ParseCount.
std::optional<std::size_t> ParseThreshold(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return 1;
  const auto n = ParseCount(text, kMaxRoleKeys);
  if (!n || *n == 0) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

}  // namespace nxr::engine
