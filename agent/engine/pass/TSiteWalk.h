#pragma once
// The walk through an update site that both downloaders and the publisher's
// verify take, as a step machine without I/O. It owns the pass's trust chain
// (TTrustChain.h) and says what to fetch next: the address, the most bytes
// to take of it and what the document is for. Its driver fetches the step
// (blocking, on an owner loop, from a folder) and hands back what came; the
// walk checks it through the chain and says how to go on.
//
// For each manifest address (Begin): with the chain active the signature
// document comes first, then the root documents it asks for, one version at
// a time, then the manifest; inactive, the manifest alone. The documents of
// each update (ListStep, PartStep) are steps of their own, taken in the
// order the driver chooses: retries, waits, the part check, storing and
// assembling stay the driver's.
//
// What each result means:
//   Fetch    fetch result.Next (a root the signature needs; the manifest
//            after its signature was accepted)
//   Use      the document came and the chain vouches for it: use its body
//   Failed   it did not come, and the chain holds nothing against the site
//            (no answer, another status, a body over its limit while the
//            chain is inactive): the driver's retry or next address
//   Refused  the chain refused (Trust.Refusal(), Reason()); a pass that
//            ends on it ends with EndState()
// StoreTrust is set where the signature step ends (accepted or refused):
// the driver stores what the chain accepted (TDownloader::SaveTrust) before
// anything the signature vouches for is used.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine/trust/TTrustChain.h"
#include "platform/HttpClient.h"

namespace nxr::engine {

// What a step fetches a document for.
enum class TWalkPurpose { Signature, Root, Manifest, PartsList, Part };

struct TWalkStep {
  TWalkPurpose Purpose = TWalkPurpose::Manifest;
  std::string Url;
  std::uint64_t Limit = 0;            // the most bytes to take of the body
  std::string ManifestUrl;            // the address walked (Signature, Root, Manifest)
  std::uint64_t RootVersion = 0;      // Root: the version asked for
  std::int32_t UpdateId = 0;          // PartsList, Part: the update's id
  std::int32_t PartId = 0;            // Part: the part's id
  std::optional<TBinding> Binding;    // Manifest, PartsList, Part: what the body is checked against
  // The document as refusals and log lines name it: "manifest <address>",
  // "parts list of update K", "part P of update K", "signature <address>",
  // "root N <address>".
  std::string What() const;
};

// What came back for a step.
struct TWalkAnswer {
  bool Came = false;       // the whole body with the driver's success status
  std::string_view Body;   // when Came
  int Status = 0;          // the HTTP status; 0: none came
  platform::HttpFailure Failure = platform::HttpFailure::None;
  std::string Why;         // without a status: why nothing came
  std::int64_t ServerTime = 0;  // the server's Date header (seconds since 1970 UTC); 0: none

  // A response of the HTTP seam; came: the driver's success test held.
  static TWalkAnswer Of(const platform::HttpResponse& r, bool came);
  // A body that came whole (a fetch without statuses: a folder).
  static TWalkAnswer Bytes(std::string_view body) {
    TWalkAnswer a;
    a.Came = true;
    a.Body = body;
    return a;
  }
  // A document that did not come: the status that came instead, or 0 and
  // why nothing came.
  static TWalkAnswer Missing(int status, std::string why = {},
                             platform::HttpFailure failure = platform::HttpFailure::None) {
    TWalkAnswer a;
    a.Status = status;
    a.Failure = status ? platform::HttpFailure::Status : failure;
    a.Why = std::move(why);
    return a;
  }
};

enum class TWalkTurn { Fetch, Use, Failed, Refused };
const char* WalkTurnName(TWalkTurn t);

struct TWalkResult {
  TWalkTurn Turn = TWalkTurn::Failed;
  TWalkStep Next;             // Fetch: the step to take
  bool StoreTrust = false;    // the signature step has ended: store the chain's state first
  std::string ClockNote;      // a line for the log on a signature refused for the clock
};

class TSiteWalk {
 public:
  // The first step for a manifest address.
  TWalkStep Begin(const std::string& manifestUrl) const;
  // The steps of an update's parts list and of one of its parts.
  TWalkStep ListStep(std::int32_t updateId, const std::string& url, const std::optional<TBinding>& binding) const;
  TWalkStep PartStep(std::int32_t updateId, std::int32_t partId, const std::string& url,
                     const std::optional<TBinding>& binding, std::int64_t listedSize) const;
  // Takes what came for step and says how to go on.
  TWalkResult Take(const TWalkStep& step, const TWalkAnswer& answer);

  // The chain refused something in this pass, and the state code a pass
  // that ends on it writes (StateCodeOf).
  bool Refused() const { return Trust.Refusal() != TTrustVerdict::Trusted; }
  std::int32_t EndState() const { return StateCodeOf(Trust.Refusal()); }

  // The pass's signed chain: its driver begins it (TDownloader::BeginTrust;
  // verify with the keys it is given) and stores its state; the steps'
  // limits and every verdict are its.
  TTrustChain Trust;

 private:
  TWalkStep ManifestStep(const std::string& manifestUrl) const;
  TWalkResult SignatureDone(const TWalkStep& step, TTrustVerdict v, std::string clockNote);
  TWalkResult TakeDocument(const TWalkStep& step, const TWalkAnswer& answer);
};

}  // namespace nxr::engine
