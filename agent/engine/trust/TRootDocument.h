#pragma once
// The root document of a signed update site: which keys an agent trusts for
// it, and how many of them must sign.
//
// Two roles, each a list of Ed25519 public keys (TTrustKeys.h) and a
// threshold k (k of the list's n distinct keys must sign; one key signing
// twice counts once):
//   root keys      sign root documents; kept offline
//   signing keys   sign the signature document of each publication
//                  (TSignedManifest.h); may be online
// The site serves root version N as <manifest address>.<N>.root, in the line
// grammar of TrustText.h, in exactly this order and form:
//
//   nxupd-root 1
//   site <name>                      the site's name (TrustText.h IsSiteName)
//   version <n>                      1..2^63-1
//   expires <yyyy-mm-ddThh:mm:ssZ>   the root is not trusted from that moment
//   sequence-floor <n>               0..2^63-1: the publication sequence an
//                                    agent starts from under this root
//   root-threshold <k>
//   root-key <base64>                k..kMaxRoleKeys lines
//   signing-threshold <k>
//   signing-key <base64>             k..kMaxRoleKeys lines
//   signature <key id> <base64>      signatures of every byte above the first
//                                    signature line
//
// Root N+1 is valid only when a threshold of root N's root keys and a
// threshold of its own root keys signed it, it names the same site (a root
// of version 0 names none) and its version is exactly N+1. An agent walks
// the versions one by one and never goes back. Version 0 is no document: it
// is the installation's configured keys, in both roles (FromKeys).
//
// The sequence floor binds the publication sequence to the root: taking
// root N+1, an agent forgets the sequence it accepted under root N and
// starts from the floor. A maker whose signing key signed a sequence it did
// not mean (stolen, or a wrong number) publishes a new root that replaces
// the key and sets the floor, then publishes once under it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/trust/TSignedManifest.h"
#include "agent/engine/trust/TTrustKeys.h"
#include "agent/engine/trust/TrustText.h"

namespace nxr::engine {

inline constexpr std::string_view kRootSuffix = ".root";
inline constexpr std::size_t kMaxRootDocumentBytes = 8192;
inline constexpr std::size_t kMaxRoleKeys = 16;
// The most root versions one pass walks; a site that is further ahead is
// taken over as many passes.
inline constexpr std::uint64_t kMaxRootStepsPerPass = 64;

struct TRootDocument {
  std::string Site;
  std::uint64_t Version = 0;
  std::int64_t Expires = INT64_MAX;
  std::uint64_t SequenceFloor = 0;
  std::size_t RootThreshold = 1;
  TTrustKeys RootKeys;
  std::size_t SigningThreshold = 1;
  TTrustKeys SigningKeys;
  std::vector<TSignature> Signatures;

  // Version 0: the configured keys in both roles, with one threshold; no
  // site, no expiry.
  static TRootDocument FromKeys(const TTrustKeys& keys, std::size_t threshold);

  std::string SignedText() const;
  std::string Document() const;
  // Reads a document of exactly the form above (thresholds from 1 to the
  // number of the role's keys); nullopt and why otherwise.
  static std::optional<TRootDocument> Parse(std::string_view bytes, std::string& why);

  // Whether next may follow this root (see above; next's expiry is not
  // looked at: an expired root is still a step to the newest one). Trusted,
  // or the refusal with why.
  TTrustVerdict VerifySuccessor(const TRootDocument& next, std::string& why) const;
  // Whether a threshold of this root's signing keys signed the document.
  TTrustVerdict VerifySigned(const TSignedManifest& sig, std::string& why) const;
};

// The address of root version `version` beside a manifest address.
std::string RootUrl(const std::string& manifestUrl, std::uint64_t version);

// A threshold as set by an administrator (the registry's
// UpdateKeysThreshold): empty is 1; else 1..kMaxRoleKeys.
std::optional<std::size_t> ParseThreshold(std::string_view text);

}  // namespace nxr::engine
