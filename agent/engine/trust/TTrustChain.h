#pragma once
// The signed chain as a pass walks it (TRootDocument.h, TSignedManifest.h and
// TTrustState.h have the formats). The chain does no I/O: its driver (each
// downloader, and the publisher's verify) fetches what it asks for and hands
// the bytes in.
//
// Begun with a root without keys the chain is inactive: every check passes,
// the limits are the engine's own, and the documents are used as they come,
// exactly as before signatures existed. Begun with keys, nothing is used
// before its check:
//   1. the signature document beside each manifest address. When it names a
//      root version above the one trusted, the root documents in between are
//      fetched and taken one by one (NeedRoot, AcceptRoot), each signed by a
//      threshold of the previous root's keys and of its own. The signature
//      must then be signed under the root trusted, by a threshold of its
//      signing keys, for this site, its sequence number not below the last
//      one accepted under that root, issued no later than this computer's
//      clock allows, and neither it nor the root expired;
//   2. the manifest: exactly the size and hash the signature binds, and never
//      fetched beyond that size;
//   3. each parts list and part document: its binding in the document above
//      (an update or part without one is refused), fetched up to its bound
//      size only;
//   4. the assembled file: the size and hash its manifest entry binds.
// The first refusal of a pass is kept with its reason and decides the pass's
// state code when the pass fails (StateCodeOf).
//
// What was accepted changes State(); the driver stores it (WriteTrustState)
// as soon as step 1 is done, before anything the signature vouches for is
// used, and fails the pass when it cannot (Fail with NoState).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine/trust/TRootDocument.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "agent/engine/trust/TTrustKeys.h"
#include "agent/engine/trust/TTrustState.h"

namespace nxr::engine {

class TTrustChain {
 public:
  // Starts a pass: the installation's own root (version 0: its configured
  // keys; no keys: inactive), the site name it pins (empty: none), the state
  // as stored, now (seconds since 1970 UTC). A stored root above version 0
  // takes the place of the installation's own.
  void Begin(const TRootDocument& initial, const std::string& pinnedSite, const TTrustState& stored,
             std::int64_t now);
  bool Active() const { return active_; }

  static std::string SignatureUrl(const std::string& manifestUrl) {
    return manifestUrl + std::string(kSignatureSuffix);
  }
  // Step 1 for a manifest address: Trusted (the manifest's binding is kept
  // for step 2, one manifest at a time), NeedRoot (fetch NeededRoot(), hand
  // it to AcceptRoot, then call ResumeSignature), or the refusal.
  TTrustVerdict AcceptSignature(std::string_view body);
  std::uint64_t NeededRoot() const { return root_.Version + 1; }
  // A root document asked for by NeedRoot: Trusted when it is taken.
  TTrustVerdict AcceptRoot(std::string_view body);
  // What a driver got for the root asked for at url: its body when it came
  // (fetched), else why not. The root taken, step 1 goes on with the
  // signature held (ResumeSignature); the verdict is the signature step's.
  TTrustVerdict TakeFetchedRoot(const std::string& url, bool fetched, std::string_view body,
                                const std::string& whyNot);
  // Step 1 again for the signature document held, after a root was taken.
  TTrustVerdict ResumeSignature();
  // Step 1 when the server answered, but not with the signature document
  // (a status other than success): the site is unsigned. The same for a
  // root document that NeedRoot asked for.
  TTrustVerdict RefuseMissingSignature(const std::string& why);
  TTrustVerdict RefuseMissingRoot(const std::string& why);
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
  // state that cannot be read or kept).
  TTrustVerdict Fail(TTrustVerdict v, std::string why) { return Refuse(v, std::move(why)); }
  // The first refusal of this pass (Trusted when none) and its reason.
  TTrustVerdict Refusal() const { return refusal_; }
  const std::string& Reason() const { return reason_; }
  // The state to store: what was accepted since Begin or the last Saved().
  const TTrustState& State() const { return state_; }
  bool Changed() const { return changed_; }
  void Saved() { changed_ = false; }
  const TRootDocument& Root() const { return root_; }
  // After a signature refused as expired or as issued ahead of this
  // computer's clock: when the server's clock (its Date header, seconds
  // since 1970 UTC; 0: none) would have found it valid, a line for the log
  // that says how far this computer's clock is off; empty otherwise.
  std::string ClockNote(std::int64_t serverTime) const;

 private:
  TTrustVerdict Refuse(TTrustVerdict v, std::string why);
  TTrustVerdict Evaluate();

  bool active_ = false;
  TRootDocument root_;
  std::string pinnedSite_;
  TTrustState state_;
  std::int64_t now_ = 0;
  bool changed_ = false;
  std::optional<TSignedManifest> pending_;
  std::uint64_t rootSteps_ = 0;
  std::int64_t lastIssued_ = 0;   // of the last signature evaluated
  std::int64_t lastExpires_ = 0;
  std::optional<TBinding> manifest_;
  TTrustVerdict refusal_ = TTrustVerdict::Trusted;
  std::string reason_;
};

// The download state code for a refusal (WindowMessages.h: kStateUnsigned
// and those after it); kStateError for Trusted.
std::int32_t StateCodeOf(TTrustVerdict v);

}  // namespace nxr::engine
