/*
 * Writes, reads and names the results for signature documents, the signed statement of a
 * manifest's size and hash. Format 1 carries only the sequence, expiry and manifest lines. Format
 * 2 adds site, root and issued lines, and SignedText and Parse keep the same order for each
 * format. ReadBinding reads the same size and hash pair from the attributes of a pugixml node.
 */
#include "agent/engine/trust/TSignedManifest.h"

#include "agent/engine/trust/TContentHash.h"

namespace nxr::engine {
namespace {

constexpr std::string_view kHeader1 = "nxupd-signed 1";
constexpr std::string_view kHeader2 = "nxupd-signed 2";

}  // namespace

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
    case TTrustVerdict::WrongSite: return "documents of another site";
    case TTrustVerdict::ClockBehind: return "this computer's clock is behind the site";
    case TTrustVerdict::NeedRoot: return "a newer root document is needed";
  }
  // Reached only for a value outside the listed enumerators, since every case returns.
  return "?";
}

std::string TSignedManifest::SignedText() const {
  // The header picks the format, so a format 1 document is rebuilt without the site, root and
  // issued lines, and its signatures are checked over that shorter text.
  std::string out(Format == 1 ? kHeader1 : kHeader2);
  if (Format != 1) {
    out += "\nsite " + Site;
    out += "\nroot " + std::to_string(RootVersion);
  }
  out += "\nsequence " + std::to_string(Sequence);
  if (Format != 1) out += "\nissued " + FormatUtc(Issued);
  out += "\nexpires " + FormatUtc(Expires);
  out += "\nmanifest " + std::to_string(ManifestSize) + " " + ManifestHash + "\n";
  return out;
}

std::string TSignedManifest::Document() const { return SignedText() + SignatureLines(Signatures); }

std::optional<TSignedManifest> TSignedManifest::Parse(std::string_view bytes, std::string& why) {
  if (bytes.size() > kMaxSignatureDocumentBytes) {
    why = "longer than " + std::to_string(kMaxSignatureDocumentBytes) + " bytes";
    return std::nullopt;
  }
  TLineReader in(bytes);
  TSignedManifest m;
  auto fail = [&](std::string text) {
    why = std::move(text);
    return std::nullopt;
  };
  std::string_view line;
  if (!in.Next(line) || (line != kHeader1 && line != kHeader2))
    return fail("does not start with \"nxupd-signed 2\"");
  m.Format = line == kHeader1 ? 1 : 2;
  std::optional<std::string_view> f;
  if (m.Format == 2) {
    if (!(f = in.Field("site")) || !IsSiteName(*f)) return fail("no site line with a site name");
    m.Site = std::string(*f);
    if (!(f = in.Field("root"))) return fail("no root line");
    // Unlike sequence, the root version has no lower bound of 1 here, so 0 is accepted.
    const auto root = ParseCount(*f, static_cast<std::uint64_t>(INT64_MAX));
    if (!root) return fail("root is not a version number");
    m.RootVersion = *root;
  }
  if (!(f = in.Field("sequence"))) return fail("no sequence line");
  const auto seq = ParseCount(*f, static_cast<std::uint64_t>(INT64_MAX));
  // Sequence 0 is refused; accepted values run from 1 up to INT64_MAX.
  if (!seq || *seq == 0) return fail("sequence is not a number from 1");
  m.Sequence = *seq;
  if (m.Format == 2) {
    if (!(f = in.Field("issued"))) return fail("no issued line");
    const auto issued = ParseUtc(*f);
    if (!issued) return fail("issued is not a yyyy-mm-ddThh:mm:ssZ moment");
    m.Issued = *issued;
  }
  if (!(f = in.Field("expires"))) return fail("no expires line");
  const auto expires = ParseUtc(*f);
  if (!expires) return fail("expires is not a yyyy-mm-ddThh:mm:ssZ moment");
  m.Expires = *expires;
  if (!(f = in.Field("manifest"))) return fail("no manifest line");
  // The field is split at its first space: "1234 <64 hex digits>" gives size 1234 and the hash. A
  // second space stays in the hash text and fails the hex test.
  const std::size_t sp = f->find(' ');
  if (sp == std::string_view::npos) return fail("the manifest line has no hash");
  // Sizes are capped at 2^62, so the cast to a signed 64-bit size cannot turn negative.
  const auto size = ParseCount(f->substr(0, sp), std::uint64_t{1} << 62);
  if (!size) return fail("the manifest's size is not a number");
  m.ManifestSize = static_cast<std::int64_t>(*size);
  m.ManifestHash = std::string(f->substr(sp + 1));
  if (!TContentHash::IsHexDigest(m.ManifestHash)) return fail("the manifest's hash is not 64 hex digits");
  if (!ReadSignatureLines(in, m.Signatures, why)) return std::nullopt;
  return m;
}

// Both attributes must exist. The size must be a count up to 2^62 and the hash must be 64
// lower-case hex digits, so an upper-case hash gives nullopt rather than being compared.
std::optional<TBinding> ReadBinding(pugi::xml_node node, const char* sizeAttr, const char* hashAttr) {
  const pugi::xml_attribute size = node.attribute(sizeAttr);
  const pugi::xml_attribute hash = node.attribute(hashAttr);
  if (!size || !hash) return std::nullopt;
  const auto n = ParseCount(size.value(), std::uint64_t{1} << 62);
  if (!n || !TContentHash::IsHexDigest(hash.value())) return std::nullopt;
  return TBinding{static_cast<std::int64_t>(*n), hash.value()};
}

}  // namespace nxr::engine
