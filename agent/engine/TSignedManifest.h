#pragma once
// The signature document of a signed update site, and what the signed chain
// binds in the site's other documents.
//
// A signed site serves, beside its manifest, the signature document
// <manifest address>.sig: ASCII, lines ending in "\n" (no "\r"), in exactly
// this order and form:
//
//   nxupd-signed 1
//   sequence <n>                     1..2^63-1, decimal without leading zeros
//   expires <yyyy-mm-ddThh:mm:ssZ>   UTC; the site is refused from that moment
//   manifest <size> <hash>           the manifest's size in bytes and its
//                                    BLAKE2b-256 (TContentHash) as hex
//   signature <key id> <base64>      one to eight lines: the key's id
//                                    (TTrustKeys.h) and the 64-byte Ed25519
//                                    signature of every byte above the first
//                                    signature line
//
// and nothing after the last line. The sequence number grows with every
// publication; an agent remembers the highest it accepted and refuses a
// lower one.
//
// The manifest binds each update it offers with two attribute pairs on its
// <update> element (readers that know nothing of signatures ignore them):
//   listsize, listhash   the parts list document, as served
//   filesize, filehash   the assembled update file
// and each parts list binds each of its part documents, as served, on its
// <part> element:
//   docsize, dochash
// Sizes are decimal byte counts, hashes BLAKE2b-256 hex. With trusted keys
// configured, every document and file is checked against its binding before
// it is used or stored, and never more than its bound size is read.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "agent/engine/TBinding.h"
#include "agent/engine/TTrustKeys.h"

namespace nxr::engine {

inline constexpr std::string_view kSignatureSuffix = ".sig";
inline constexpr std::size_t kMaxSignatureDocumentBytes = 4096;
inline constexpr std::size_t kMaxSignatures = 8;

// What a check of the chain found; every verdict but Trusted refuses the site.
enum class TTrustVerdict {
  Trusted,
  Malformed,      // not a signature document of the form above (also cut short)
  UnknownKey,     // no signature by a configured key
  BadSignature,   // a configured key's signature does not match the text
  Rollback,       // a lower sequence number than one already accepted
  Expired,        // its expiry has passed
  Mismatch,       // a document or file differs from its bound size or hash
  Unbound,        // a document offers something without a binding
  NoState,        // the agent cannot keep its trust state (TTrustChain.h)
};
const char* TrustVerdictName(TTrustVerdict v);

struct TSignature {
  std::string KeyId;                      // 16 hex digits
  std::array<unsigned char, 64> Bytes{};
};

struct TSignedManifest {
  std::uint64_t Sequence = 0;
  std::int64_t Expires = 0;  // seconds since 1970-01-01 00:00 UTC
  std::int64_t ManifestSize = 0;
  std::string ManifestHash;
  std::vector<TSignature> Signatures;

  // The lines the signatures cover.
  std::string SignedText() const;
  // The whole document: SignedText() and a line per signature.
  std::string Document() const;

  // Reads a document of exactly the form above; nullopt and why otherwise.
  static std::optional<TSignedManifest> Parse(std::string_view bytes, std::string& why);

  // Checks, in this order, that a configured key signed it, that its sequence
  // number is not below lastSequence and that it has not expired at now
  // (seconds since 1970 UTC). why says what was refused.
  TTrustVerdict Verify(const TTrustKeys& keys, std::int64_t now, std::uint64_t lastSequence,
                       std::string& why) const;
};

// Reads the binding of an element (sizeAttr, hashAttr): nullopt when either
// is absent or not in its form (a size of 0..2^62, a hash of 64 lower-case
// hex digits).
std::optional<TBinding> ReadBinding(pugi::xml_node node, const char* sizeAttr, const char* hashAttr);

// "yyyy-mm-ddThh:mm:ssZ" for seconds since 1970 UTC, and back (nullopt when
// the text is not a real moment in that exact form).
std::string FormatUtc(std::int64_t seconds);
std::optional<std::int64_t> ParseUtc(std::string_view text);

}  // namespace nxr::engine
