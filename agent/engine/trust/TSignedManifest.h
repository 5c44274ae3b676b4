#pragma once
// The signature document of a signed update site, and what the signed chain
// binds in the site's other documents.
//
// A signed site serves, beside its manifest, the signature document
// <manifest address>.sig in the line grammar of TrustText.h, in exactly this
// order and form:
//
//   nxupd-signed 2
//   site <name>                      the site it is for (TRootDocument.h)
//   root <version>                   the root document whose signing keys
//                                    signed it (0: the installation's keys)
//   sequence <n>                     1..2^63-1
//   issued <yyyy-mm-ddThh:mm:ssZ>    when it was signed (UTC)
//   expires <yyyy-mm-ddThh:mm:ssZ>   the site is refused from that moment
//   manifest <size> <hash>           the manifest's size in bytes and its
//                                    BLAKE2b-256 (TContentHash) as hex
//   signature <key id> <base64>      one to kMaxSignatures lines: the key's id
//                                    (TTrustKeys.h) and the 64-byte Ed25519
//                                    signature of every byte above the first
//                                    signature line
//
// and nothing after the last line. The sequence number grows with every
// publication; an agent remembers the highest it accepted under its root and
// refuses a lower one. Documents of the first form ("nxupd-signed 1": no
// site, root or issued lines) are still read, and taken only while the agent
// trusts its configured keys alone (TTrustChain.h).
//
// The manifest binds each update it offers with two attribute pairs on its
// <update> element (readers that know nothing of signatures ignore them):
//   listsize, listhash   the parts list document, as served
//   filesize, filehash   the assembled update file
// and each parts list binds each of its part documents, as served, on its
// <part> element:
//   docsize, dochash
// Sizes are decimal byte counts, hashes BLAKE2b-256 hex. With the chain
// active, every document and file is checked against its binding before it
// is used or stored, and never more than its bound size is read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "agent/engine/trust/TBinding.h"
#include "agent/engine/trust/TTrustKeys.h"
#include "agent/engine/trust/TrustText.h"

namespace nxr::engine {

inline constexpr std::string_view kSignatureSuffix = ".sig";
inline constexpr std::size_t kMaxSignatureDocumentBytes = 4096;

// What a check of the chain found; every verdict but Trusted and NeedRoot
// refuses the site.
enum class TTrustVerdict {
  Trusted,
  Malformed,      // not a document of its form (also cut short)
  UnknownKey,     // fewer signatures by trusted keys than the threshold
  BadSignature,   // as UnknownKey, and a trusted key's signature does not match
  Rollback,       // older than what this agent already accepted
  Expired,        // the signature or the trusted root has expired
  Mismatch,       // a document or file differs from its bound size or hash
  Unbound,        // a document offers something without a binding
  NoState,        // the agent cannot keep its trust state (TTrustState.h)
  WrongSite,      // a document of another site
  ClockBehind,    // this computer's clock is behind what the site issued
  NeedRoot,       // not a refusal: a newer root document must be fetched first
};
const char* TrustVerdictName(TTrustVerdict v);

struct TSignedManifest {
  int Format = 2;
  std::string Site;
  std::uint64_t RootVersion = 0;
  std::uint64_t Sequence = 0;
  std::int64_t Issued = 0;   // seconds since 1970-01-01 00:00 UTC
  std::int64_t Expires = 0;
  std::int64_t ManifestSize = 0;
  std::string ManifestHash;
  std::vector<TSignature> Signatures;

  // The lines the signatures cover.
  std::string SignedText() const;
  // The whole document: SignedText() and a line per signature.
  std::string Document() const;

  // Reads a document of exactly one of the forms above; nullopt and why
  // otherwise.
  static std::optional<TSignedManifest> Parse(std::string_view bytes, std::string& why);
};

// Reads the binding of an element (sizeAttr, hashAttr): nullopt when either
// is absent or not in its form (a size of 0..2^62, a hash of 64 lower-case
// hex digits).
std::optional<TBinding> ReadBinding(pugi::xml_node node, const char* sizeAttr, const char* hashAttr);

}  // namespace nxr::engine
