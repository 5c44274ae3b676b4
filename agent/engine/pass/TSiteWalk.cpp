/*
 * Builds the fetch steps of a site walk and turns each answer into the next turn. Begin, ListStep
 * and PartStep make steps whose limits come from the trust chain. Take routes an answer by the
 * step's purpose. Signature and root answers go through SignatureDone, which either asks for the
 * next root, refuses, or hands over the manifest step. Manifest, parts-list and part answers go
 * through TakeDocument, which checks the body against its binding.
 */
#include "agent/engine/pass/TSiteWalk.h"

#include "agent/engine/pass/TDownloadTiming.h"
#include "agent/engine/site/UpdXml.h"
#include "agent/engine/trust/TRootDocument.h"
#include "agent/engine/trust/TSignedManifest.h"

namespace nxr::engine {

// A value outside the enum falls through the switch to "?".
const char* WalkTurnName(TWalkTurn t) {
  switch (t) {
    case TWalkTurn::Fetch: return "fetch";
    case TWalkTurn::Use: return "use";
    case TWalkTurn::Failed: return "failed";
    case TWalkTurn::Refused: return "refused";
  }
  return "?";
}

std::string TWalkStep::What() const {
  switch (Purpose) {
    case TWalkPurpose::Signature: return "signature " + ManifestUrl;
    case TWalkPurpose::Root: return "root " + std::to_string(RootVersion) + " " + ManifestUrl;
    case TWalkPurpose::Manifest: return "manifest " + ManifestUrl;
    case TWalkPurpose::PartsList: return "parts list of update " + std::to_string(UpdateId);
    case TWalkPurpose::Part: return "part " + std::to_string(PartId) + " of update " + std::to_string(UpdateId);
  }
  return Url;
}

// Body is a view into r.Body, so r must keep its body until Take has run; Status and Why are
// copied even when came is false, so a 404 keeps its 404.
TWalkAnswer TWalkAnswer::Of(const platform::HttpResponse& r, bool came) {
  TWalkAnswer a;
  a.Came = came;
  if (came) a.Body = r.Body;
  a.Status = r.StatusCode;
  a.Failure = r.Kind();
  a.Why = r.Error;
  a.ServerTime = r.ServerTime;
  return a;
}

// With the chain inactive the walk starts at the manifest itself; with it active the address's
// signature document comes first, bounded by the signature limit.
TWalkStep TSiteWalk::Begin(const std::string& manifestUrl) const {
  if (!Trust.Active()) return ManifestStep(manifestUrl);
  TWalkStep s;
  s.Purpose = TWalkPurpose::Signature;
  s.ManifestUrl = manifestUrl;
  s.Url = TTrustChain::SignatureUrl(manifestUrl);
  s.Limit = kMaxSignatureDocumentBytes;
  return s;
}

TWalkStep TSiteWalk::ManifestStep(const std::string& manifestUrl) const {
  TWalkStep s;
  s.Purpose = TWalkPurpose::Manifest;
  s.ManifestUrl = manifestUrl;
  s.Url = manifestUrl;
  s.Binding = Trust.ManifestBinding();
  // The chain decides the limit from the binding; kMaxListDocumentBytes is what it starts from.
  s.Limit = Trust.Limit(s.Binding, kMaxListDocumentBytes);
  return s;
}

TWalkStep TSiteWalk::ListStep(std::int32_t updateId, const std::string& url,
                              const std::optional<TBinding>& binding) const {
  TWalkStep s;
  s.Purpose = TWalkPurpose::PartsList;
  s.Url = url;
  s.UpdateId = updateId;
  s.Binding = binding;
  s.Limit = Trust.Limit(binding, kMaxListDocumentBytes);
  return s;
}

TWalkStep TSiteWalk::PartStep(std::int32_t updateId, std::int32_t partId, const std::string& url,
                              const std::optional<TBinding>& binding, std::int64_t listedSize) const {
  TWalkStep s;
  s.Purpose = TWalkPurpose::Part;
  s.Url = url;
  s.UpdateId = updateId;
  s.PartId = partId;
  s.Binding = binding;
  // The listed size of the part sets the starting limit before the chain applies its binding.
  s.Limit = Trust.Limit(binding, TDownloadTiming::PartBodyLimit(listedSize));
  return s;
}

TWalkResult TSiteWalk::Take(const TWalkStep& step, const TWalkAnswer& answer) {
  switch (step.Purpose) {
    case TWalkPurpose::Signature: {
      // No answer at all says nothing about the site: the driver's retry.
      if (!answer.Came && answer.Status == 0) return {};
      // An answer that is not the document: the site is unsigned.
      if (!answer.Came)
        return SignatureDone(
            step, Trust.RefuseMissingSignature(step.Url + " answered status " + std::to_string(answer.Status)), {});
      // Only a body that came whole reaches the chain's signature check; the server's Date feeds
      // the clock note logged on a refusal for the clock.
      const TTrustVerdict v = Trust.AcceptSignature(answer.Body);
      return SignatureDone(step, v, Trust.ClockNote(answer.ServerTime));
    }
    case TWalkPurpose::Root: {
      // The root's cause text depends on whether a status came: status 404 gives " answered status
      // 404"; no status gives ": " followed by why nothing came.
      const TTrustVerdict v = Trust.TakeFetchedRoot(
          step.Url, answer.Came, answer.Came ? answer.Body : std::string_view(),
          answer.Status ? " answered status " + std::to_string(answer.Status) : ": " + answer.Why);
      return SignatureDone(step, v, {});
    }
    case TWalkPurpose::Manifest:
    case TWalkPurpose::PartsList:
    case TWalkPurpose::Part:
      return TakeDocument(step, answer);
  }
  return {};
}

// The clock note rides along with whatever turn the signature step ends in.
TWalkResult TSiteWalk::SignatureDone(const TWalkStep& step, TTrustVerdict v, std::string clockNote) {
  TWalkResult r;
  r.ClockNote = std::move(clockNote);
  // StoreTrust stays false here, so nothing is stored while roots are still being fetched.
  if (v == TTrustVerdict::NeedRoot) {
    // Newer roots first, one version at a time, each checked by the one before.
    r.Turn = TWalkTurn::Fetch;
    r.Next.Purpose = TWalkPurpose::Root;
    r.Next.ManifestUrl = step.ManifestUrl;
    r.Next.RootVersion = Trust.NeededRoot();
    r.Next.Url = RootUrl(step.ManifestUrl, r.Next.RootVersion);
    r.Next.Limit = kMaxRootDocumentBytes;
    return r;
  }
  // Set for accepted and refused verdicts alike, so the driver stores the chain's state either
  // way.
  r.StoreTrust = true;
  // Any verdict but Trusted, Mismatch included, ends the walk as Refused.
  if (v != TTrustVerdict::Trusted) {
    r.Turn = TWalkTurn::Refused;
    return r;
  }
  r.Turn = TWalkTurn::Fetch;
  r.Next = ManifestStep(step.ManifestUrl);
  return r;
}

TWalkResult TSiteWalk::TakeDocument(const TWalkStep& step, const TWalkAnswer& answer) {
  TWalkResult r;
  // A missing document is Failed by default, which leaves the retry to the driver.
  if (!answer.Came) {
    // A body longer than its signed size was cut there: endless data.
    if (answer.Failure == platform::HttpFailure::OverLimit && Trust.Active() && step.Binding) {
      Trust.Fail(TTrustVerdict::Mismatch,
                 step.What() + ": longer than its signed " + std::to_string(step.Binding->Size) + " bytes");
      r.Turn = TWalkTurn::Refused;
    }
    return r;
  }
  // A body that came is used only when the chain finds it Trusted against its binding; any other
  // verdict refuses it.
  r.Turn = Trust.CheckDocument(step.What(), step.Binding, answer.Body) == TTrustVerdict::Trusted ? TWalkTurn::Use
                                                                                                 : TWalkTurn::Refused;
  return r;
}

}  // namespace nxr::engine
