/*
 * Carries one pass through the signed chain. Begin resets every field and picks the root to trust.
 * AcceptSignature parses a signature document, and Evaluate judges it against that root and the
 * stored state. When the document names a later root, the driver feeds root documents through
 * AcceptRoot or TakeFetchedRoot, and ResumeSignature runs Evaluate again on the held document. An
 * accepted signature leaves the manifest's binding in manifest_ for Limit, CheckDocument and
 * CheckFile. Every refusal goes through Refuse, so the pass keeps only its first, and accepted
 * roots and sequences update state_ and set changed_ for the driver to store.
 */
#include "agent/engine/trust/TTrustChain.h"

#include <algorithm>

#include "agent/engine/base/StateCodes.h"
#include "agent/engine/trust/TContentHash.h"

namespace nxr::engine {

void TTrustChain::Begin(const TRootDocument& initial, const std::string& pinnedSite, const TTrustState& stored,
                        std::int64_t now) {
  // Keys decide activity: with none, every later check returns Trusted. All fields are still reset
  // above, so a reused chain carries nothing from its last pass.
  active_ = !initial.RootKeys.Empty();
  root_ = initial;
  pinnedSite_ = pinnedSite;
  state_ = stored;
  now_ = now;
  changed_ = false;
  pending_.reset();
  rootSteps_ = 0;
  manifest_.reset();
  refusal_ = TTrustVerdict::Trusted;
  reason_.clear();
  if (!active_) return;
  // A threshold above the key count could never be met, so the pass is refused at once; for
  // example, a threshold of 3 with 2 keys configured.
  if (initial.RootThreshold > initial.RootKeys.Keys().size()) {
    Refuse(TTrustVerdict::UnknownKey, "the threshold " + std::to_string(initial.RootThreshold) + " is more than the " +
                                          std::to_string(initial.RootKeys.Keys().size()) + " keys configured");
    return;
  }
  // A stored root must parse and carry the version the state records; otherwise the state is
  // refused as unreadable instead of falling back to the installation's keys.
  if (stored.RootVersion > 0) {
    std::string why;
    const auto root = TRootDocument::Parse(stored.RootDocument, why);
    if (!root || root->Version != stored.RootVersion) {
      Refuse(TTrustVerdict::NoState, "the trust state's root document cannot be read" + (root ? "" : ": " + why));
      return;
    }
    root_ = *root;
  }
}

// Later refusals still return their own verdict to the caller but leave refusal_ and reason_ as
// the first one set them.
TTrustVerdict TTrustChain::Refuse(TTrustVerdict v, std::string why) {
  if (refusal_ == TTrustVerdict::Trusted) {
    refusal_ = v;
    reason_ = std::move(why);
  }
  return v;
}

TTrustVerdict TTrustChain::RefuseMissingSignature(const std::string& why) {
  manifest_.reset();
  pending_.reset();
  // Inactive, a site without a signature document is taken as it comes.
  if (!Active()) return TTrustVerdict::Trusted;
  return Refuse(TTrustVerdict::Malformed, "no signature document: " + why);
}

TTrustVerdict TTrustChain::RefuseMissingRoot(const std::string& why) {
  manifest_.reset();
  pending_.reset();
  return Refuse(TTrustVerdict::Malformed,
                "the signature names root version " + std::to_string(NeededRoot()) + " or later, which cannot be had: " + why);
}

// The previous manifest's binding is cleared first, so a failed check never leaves an earlier
// address's binding usable. Once the pass has a refusal, later signatures are not read and that
// first refusal is returned.
TTrustVerdict TTrustChain::AcceptSignature(std::string_view body) {
  manifest_.reset();
  pending_.reset();
  if (!Active()) return TTrustVerdict::Trusted;
  if (refusal_ != TTrustVerdict::Trusted) return refusal_;
  std::string why;
  auto sig = TSignedManifest::Parse(body, why);
  if (!sig) return Refuse(TTrustVerdict::Malformed, "signature document: " + why);
  // Held in pending_ so a NeedRoot answer can be resumed after roots are fetched; Evaluate clears
  // it on every outcome except NeedRoot.
  pending_ = std::move(sig);
  return Evaluate();
}

TTrustVerdict TTrustChain::ResumeSignature() {
  if (!pending_) return Refuse(TTrustVerdict::Malformed, "no signature document in hand");
  return Evaluate();
}

TTrustVerdict TTrustChain::AcceptRoot(std::string_view body) {
  std::string why;
  const auto next = TRootDocument::Parse(body, why);
  if (!next) return Refuse(TTrustVerdict::Malformed, "root version " + std::to_string(NeededRoot()) + ": " + why);
  // VerifySuccessor decides whether the right keys signed the new root; its verdict and reason are
  // passed on unchanged.
  const TTrustVerdict v = root_.VerifySuccessor(*next, why);
  if (v != TTrustVerdict::Trusted) return Refuse(v, why);
  if (!pinnedSite_.empty() && next->Site != pinnedSite_)
    return Refuse(TTrustVerdict::WrongSite, "root version " + std::to_string(next->Version) + " is for site \"" +
                                                next->Site + "\", this agent takes \"" + pinnedSite_ + "\" only");
  if (!state_.Site.empty() && next->Site != state_.Site)
    return Refuse(TTrustVerdict::WrongSite, "root version " + std::to_string(next->Version) + " is for site \"" +
                                                next->Site + "\", this agent accepted \"" + state_.Site + "\"");
  root_ = *next;
  // Counted against kMaxRootStepsPerPass in Evaluate.
  ++rootSteps_;
  // The sequence is bound to the root: a new root starts from its floor.
  state_.RootVersion = next->Version;
  // The body is kept as served so Begin can parse it again on a later pass and compare its version
  // with RootVersion.
  state_.RootDocument = std::string(body);
  state_.Site = next->Site;
  state_.Sequence = next->SequenceFloor;
  changed_ = true;
  return TTrustVerdict::Trusted;
}

TTrustVerdict TTrustChain::TakeFetchedRoot(const std::string& url, bool fetched, std::string_view body,
                                           const std::string& whyNot) {
  // url and whyNot are joined as given to form the reason.
  if (!fetched) return RefuseMissingRoot(url + whyNot);
  const TTrustVerdict v = AcceptRoot(body);
  return v == TTrustVerdict::Trusted ? ResumeSignature() : v;
}

// Issue and expiry times are recorded before any check, so ClockNote can judge them even when this
// signature is refused.
TTrustVerdict TTrustChain::Evaluate() {
  const TSignedManifest& sig = *pending_;
  lastIssued_ = sig.Issued;
  lastExpires_ = sig.Expires;
  std::string why;
  auto refuse = [&](TTrustVerdict v, std::string text) {
    pending_.reset();
    return Refuse(v, "signature document: " + text);
  };
  // A first-form document names neither root nor site, so it passes only while the trusted root is
  // version 0 and no site is pinned or already accepted.
  if (sig.Format == 1) {
    if (root_.Version > 0)
      return refuse(TTrustVerdict::Malformed, "of the first form, which names no root; this agent trusts root version " +
                                                  std::to_string(root_.Version));
    if (!pinnedSite_.empty() || !state_.Site.empty())
      return refuse(TTrustVerdict::WrongSite, "of the first form, which names no site");
  } else if (sig.RootVersion > root_.Version) {
    // The pass stops after kMaxRootStepsPerPass roots have been taken. pending_ is dropped, while
    // the roots already taken stay in state_.
    if (rootSteps_ >= kMaxRootStepsPerPass)
      return refuse(TTrustVerdict::Malformed, "root version " + std::to_string(sig.RootVersion) +
                                                  " is more root versions ahead than one pass takes; the next pass goes on");
    // pending_ stays set here: the driver fetches NeededRoot(), and ResumeSignature evaluates the
    // same document again.
    return TTrustVerdict::NeedRoot;
  } else if (sig.RootVersion < root_.Version) {
    return refuse(TTrustVerdict::Rollback, "signed under root version " + std::to_string(sig.RootVersion) +
                                               ", this agent trusts root version " + std::to_string(root_.Version));
  }
  if (sig.Format != 1) {
    // The pinned name, then the root's (else the pinned or the one accepted before).
    const std::string& expected = !root_.Site.empty() ? root_.Site : (!pinnedSite_.empty() ? pinnedSite_ : state_.Site);
    // Suppose the pinned site is "a" and the root's site is "b". A signature for "a" fails the
    // second test, and one for "b" fails the first. So the signature's site must equal both the
    // pinned name and expected wherever they are non-empty.
    auto differs = [&](const std::string& name) { return !name.empty() && sig.Site != name; };
    const std::string& name = differs(pinnedSite_) ? pinnedSite_ : expected;
    if (differs(name))
      return refuse(TTrustVerdict::WrongSite, "for site \"" + sig.Site + "\", this agent takes \"" + name + "\"");
  }
  const TTrustVerdict signedBy = root_.VerifySigned(sig, why);
  if (signedBy != TTrustVerdict::Trusted) return refuse(signedBy, why);
  // An equal sequence passes, so the same publication can be fetched again. After a new root,
  // state_.Sequence is that root's floor.
  if (sig.Sequence < state_.Sequence)
    return refuse(TTrustVerdict::Rollback, "sequence " + std::to_string(sig.Sequence) + " is older than " +
                                               std::to_string(state_.Sequence) + ", which this agent already accepted");
  // Compared with the latest issue time already accepted, with kClockSlackSeconds of tolerance. A
  // clock set back behind an accepted publication is refused even when this signature is older.
  if (now_ + kClockSlackSeconds < state_.Issued)
    return refuse(TTrustVerdict::ClockBehind, "this computer's clock (" + FormatUtc(now_) +
                                                  ") is behind the issue time of a publication it already accepted (" +
                                                  FormatUtc(state_.Issued) + "); set the clock right");
  if (now_ + kClockSlackSeconds < sig.Issued)
    return refuse(TTrustVerdict::ClockBehind, "this computer's clock (" + FormatUtc(now_) +
                                                  ") is behind the signature's issue time (" + FormatUtc(sig.Issued) +
                                                  "); set the clock right");
  // Only roots above version 0 are checked for expiry.
  if (root_.Version > 0 && now_ >= root_.Expires)
    return refuse(TTrustVerdict::Expired,
                  "root version " + std::to_string(root_.Version) + " expired at " + FormatUtc(root_.Expires));
  if (now_ >= sig.Expires) return refuse(TTrustVerdict::Expired, "expired at " + FormatUtc(sig.Expires));

  // Every check has passed: the manifest binding is now available for step 2.
  manifest_ = TBinding{sig.ManifestSize, sig.ManifestHash};
  TTrustState next = state_;
  next.Sequence = sig.Sequence;
  // max keeps the stored issue time from moving back; for example, a stored 1000 and a signature
  // issued at 900 leave 1000.
  next.Issued = std::max(state_.Issued, sig.Issued);
  next.Expires = sig.Expires;
  if (!sig.Site.empty()) next.Site = sig.Site;
  // changed_ is set only when a stored field differs, so refetching the same signature gives the
  // driver nothing new to write.
  if (next.Sequence != state_.Sequence || next.Issued != state_.Issued || next.Expires != state_.Expires ||
      next.Site != state_.Site) {
    state_ = std::move(next);
    changed_ = true;
  }
  pending_.reset();
  return TTrustVerdict::Trusted;
}

std::string TTrustChain::ClockNote(std::int64_t serverTime) const {
  // Speaks only after an Expired or ClockBehind refusal and with a server time. It then applies to
  // the server's clock the same expiry and issue tests that Evaluate made.
  if (serverTime <= 0 || (refusal_ != TTrustVerdict::Expired && refusal_ != TTrustVerdict::ClockBehind)) return {};
  const bool validThere = serverTime < lastExpires_ && serverTime + kClockSlackSeconds >= lastIssued_ &&
                          serverTime + kClockSlackSeconds >= state_.Issued;
  if (!validThere) return {};
  const std::int64_t off = now_ > serverTime ? now_ - serverTime : serverTime - now_;
  // Rounded to the nearest unit. An offset of 129600 s gives (129600+43200)/86400 = 2 days; 5400 s
  // gives (5400+1800)/3600 = 2 hours.
  const std::string amount = off >= 86400 ? std::to_string((off + 43200) / 86400) + " days"
                                          : std::to_string((off + 1800) / 3600) + " hours";
  return "this computer's clock is " + amount + (now_ > serverTime ? " ahead" : " behind") +
         " (it says " + FormatUtc(now_) + ", the update server " + FormatUtc(serverTime) +
         ", by whose clock the site's signature is valid): set the clock right";
}

std::uint64_t TTrustChain::Limit(const std::optional<TBinding>& binding, std::uint64_t unsignedLimit) const {
  if (!Active() || !binding) return unsignedLimit;
  // For example, an unsigned limit of 1048576 and a bound size of 2000 give 2000. When inactive or
  // unbound, the unsigned limit stands.
  return std::min<std::uint64_t>(unsignedLimit, static_cast<std::uint64_t>(binding->Size));
}

TTrustVerdict TTrustChain::CheckDocument(const std::string& what, const std::optional<TBinding>& binding,
                                         std::string_view body) {
  if (!Active()) return TTrustVerdict::Trusted;
  if (!binding) return Refuse(TTrustVerdict::Unbound, what + ": the document above binds no size and hash for it");
  // The reason tells a size difference from a hash difference: equal sizes mean only the hash
  // differed.
  if (!binding->Matches(static_cast<std::int64_t>(body.size()), TContentHash::Of(body)))
    return Refuse(TTrustVerdict::Mismatch,
                  what + (static_cast<std::int64_t>(body.size()) == binding->Size
                              ? std::string(": its hash is not the signed one")
                              : ": " + std::to_string(body.size()) + " bytes, not the signed " +
                                    std::to_string(binding->Size)));
  return TTrustVerdict::Trusted;
}

TTrustVerdict TTrustChain::CheckFile(const std::string& what, const std::optional<TBinding>& binding,
                                     std::int64_t size, const std::string& hash) {
  if (!Active()) return TTrustVerdict::Trusted;
  // When active, a missing binding refuses the file whatever its content.
  if (!binding) return Refuse(TTrustVerdict::Unbound, what + ": the manifest binds no size and hash for it");
  if (!binding->Matches(size, hash))
    return Refuse(TTrustVerdict::Mismatch, what + ": the assembled file differs from the signed size and hash");
  return TTrustVerdict::Trusted;
}

// Trusted, NeedRoot and NoState have no code of their own and map to kStateError; the return after
// the switch covers values outside the enumeration.
std::int32_t StateCodeOf(TTrustVerdict v) {
  switch (v) {
    case TTrustVerdict::Trusted:
    case TTrustVerdict::NeedRoot:
    case TTrustVerdict::NoState: return kStateError;
    case TTrustVerdict::Malformed: return kStateUnsigned;
    case TTrustVerdict::UnknownKey: return kStateUnknownKey;
    case TTrustVerdict::BadSignature: return kStateBadSignature;
    case TTrustVerdict::Rollback: return kStateRollback;
    case TTrustVerdict::Expired: return kStateExpired;
    case TTrustVerdict::Mismatch:
    case TTrustVerdict::Unbound: return kStateMismatch;
    case TTrustVerdict::WrongSite: return kStateWrongSite;
    case TTrustVerdict::ClockBehind: return kStateClock;
  }
  return kStateError;
}

}  // namespace nxr::engine
