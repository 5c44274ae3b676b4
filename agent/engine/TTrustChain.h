#pragma once
// The signed chain as a pass walks it (TSignedManifest.h has the formats).
//
// Configured with no keys the chain is inactive: every check passes, the
// limits are the engine's own, and the documents are used as they come,
// exactly as before signatures existed. Configured with keys, nothing is
// used before its check:
//   1. the signature document beside each manifest address: signed by a
//      configured key, its sequence number not below the last one this
//      installation accepted, not expired;
//   2. the manifest: exactly the size and hash the signature binds, and never
//      fetched beyond that size;
//   3. each parts list and part document: its binding in the document above
//      (an update or part without one is refused), fetched up to its bound
//      size only;
//   4. the assembled file: the size and hash its manifest entry binds.
// The first refusal of a pass is kept with its reason and decides the pass's
// state code when the pass fails (StateCodeOf).
//
// The last accepted sequence number and the expiry of the last accepted
// manifest are kept in the trust state file (a path in a folder only the
// agent writes), which the pass reads at its start and writes when it
// accepted a newer signature.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine/TSignedManifest.h"
#include "agent/engine/TTrustKeys.h"

namespace nxr::engine {

struct TTrustState {
  std::uint64_t Sequence = 0;
  std::int64_t Expires = 0;  // of the last manifest accepted; 0: none yet
};
// Reads the trust state file; a missing file is the empty state, a file
// that is not one (or not a regular file) is nullopt.
std::optional<TTrustState> ReadTrustState(const std::string& path);
bool WriteTrustState(const std::string& path, const TTrustState& state);

class TTrustChain {
 public:
  // Starts a pass: keys (empty: inactive), the state as stored, now (seconds
  // since 1970 UTC).
  void Begin(const TTrustKeys& keys, const TTrustState& stored, std::int64_t now);
  bool Active() const { return !keys_.Empty(); }

  static std::string SignatureUrl(const std::string& manifestUrl) {
    return manifestUrl + std::string(kSignatureSuffix);
  }
  // Step 1 for a manifest address; on Trusted the manifest's binding is kept
  // for step 2 (one manifest at a time).
  TTrustVerdict AcceptSignature(std::string_view body);
  // Step 1 when the server answered, but not with the signature document
  // (a status other than success): the site is unsigned.
  TTrustVerdict RefuseMissingSignature(const std::string& why);
  // The manifest's binding from the last accepted signature document
  // (nullopt: none accepted; step 2 then checks it with CheckDocument).
  std::optional<TBinding> ManifestBinding() const { return manifest_; }

  // The most bytes to fetch of a bound document: its bound size when active
  // (never more than unsignedLimit either).
  std::uint64_t Limit(const std::optional<TBinding>& binding, std::uint64_t unsignedLimit) const;
  // Step 3: what names the document (for the reason), its binding, its bytes.
  TTrustVerdict CheckDocument(const std::string& what, const std::optional<TBinding>& binding,
                              std::string_view body);
  // Step 4: the assembled file's size and hash.
  TTrustVerdict CheckFile(const std::string& what, const std::optional<TBinding>& binding, std::int64_t size,
                          const std::string& hash);

  // Records a refusal that the pass met outside the documents (keys or
  // state that cannot be read).
  TTrustVerdict Fail(TTrustVerdict v, std::string why) { return Refuse(v, std::move(why)); }
  // The first refusal of this pass (Trusted when none) and its reason.
  TTrustVerdict Refusal() const { return refusal_; }
  const std::string& Reason() const { return reason_; }
  // The state to store after the pass: a newer signature accepted (Changed).
  const TTrustState& State() const { return state_; }
  bool Changed() const { return changed_; }

 private:
  TTrustVerdict Refuse(TTrustVerdict v, std::string why);

  TTrustKeys keys_;
  TTrustState state_;
  std::int64_t now_ = 0;
  bool changed_ = false;
  std::optional<TBinding> manifest_;
  TTrustVerdict refusal_ = TTrustVerdict::Trusted;
  std::string reason_;
};

// The download state code for a refusal (WindowMessages.h: kStateUnsigned
// and those after it); kStateError for Trusted.
std::int32_t StateCodeOf(TTrustVerdict v);

}  // namespace nxr::engine
