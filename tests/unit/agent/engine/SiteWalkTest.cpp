// The walk through an update site (TSiteWalk.h) on its own, without I/O: a
// site is a table of answers, and a small driver takes the walk's steps from
// the signature to the last part, as the downloaders and verify do.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "agent/engine/pass/TDownloadTiming.h"
#include "agent/engine/pass/TSiteWalk.h"
#include "agent/engine/site/SiteReader.h"
#include "agent/engine/site/UpdXml.h"
#include "agent/engine/trust/TContentHash.h"
#include "agent/engine/trust/TRootDocument.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "tools/nxupd-publish/SigningKey.h"

namespace nxr::engine {
namespace {

using platform::HttpFailure;
using tools::TSigningKey;

// Fixed, so every signature and root window and every walk is computed from the same instant.
constexpr std::int64_t kNow = 1797206400;  // 2026-12-14
const std::string kManifestUrl = "http://site/upd/manifest.xml";
const std::string kListUrl = "http://site/upd/7.parts.xml";
const std::string kPartUrl = "http://site/upd/7.1.xml";

// What the site answers at an address; absent: status 404.
struct TAnswer {
  // Any status other than 200 reaches the walk as Missing with that status. It is never passed as
  // bytes.
  int status = 200;  // 0: no answer came
  std::string body;
  // The kind of failure when no answer came, e.g. OverLimit, Certificate or TimedOut.
  HttpFailure failure = HttpFailure::None;
};
using TSite = std::map<std::string, TAnswer>;

// Where a walk stopped: every step it asked for ("what <= limit"), the turn
// that ended it (Use: it walked to the last part), and whether the driver
// was told to store the chain's state.
struct TWalked {
  // One entry per step the walk asked for, in order. A walk that stops early therefore shows
  // exactly how far it went.
  std::vector<std::string> trail;
  TWalkTurn turn = TWalkTurn::Use;
  // Set once any result asks for the trust state to be stored, and never cleared by a later step.
  bool stored = false;
};

TWalked WalkSite(TSiteWalk& walk, const TSite& site) {
  TWalked out;
  // Kept outside take, so that after a Use turn the caller parses exactly the bytes the walk
  // accepted.
  std::string body;
  auto take = [&](const TWalkStep& step) {
    out.trail.push_back(step.What() + " <= " + std::to_string(step.Limit));
    const auto it = site.find(step.Url);
    // An address missing from the table answers 404 with the body "not found".
    const TAnswer a = it == site.end() ? TAnswer{404, "not found", HttpFailure::None} : it->second;
    body = a.body;
    TWalkResult r = walk.Take(step, a.status == 200 ? TWalkAnswer::Bytes(body)
                                                    : TWalkAnswer::Missing(a.status, "no answer", a.failure));
    // ORs the flag over every step, including the one that ended the walk.
    out.stored = out.stored || r.StoreTrust;
    return r;
  };
  TWalkStep step = walk.Begin(kManifestUrl);
  for (;;) {
    TWalkResult r = take(step);
    // Fetch turns carry the walk through the signature and any roots until the manifest is handed
    // over with Use.
    if (r.Turn == TWalkTurn::Fetch) {
      step = r.Next;
      continue;
    }
    // Refused or Failed ends the walk here, with the trail as far as it got.
    if (r.Turn != TWalkTurn::Use) {
      out.turn = r.Turn;
      return out;
    }
    break;
  }
  pugi::xml_document manifest;
  // The manifest, list and part documents are all parsed under the list document limit.
  ParseXml(manifest, body, kMaxListDocumentBytes);
  for (const TSiteUpdate& u : ReadManifestEntries(manifest, false).Entries) {
    // A list whose turn is not Use ends the whole walk. No later update is tried, unlike in the
    // agent's pass.
    if (TWalkResult r = take(walk.ListStep(u.Id, u.PartsUrl, u.ListBinding)); r.Turn != TWalkTurn::Use) {
      out.turn = r.Turn;
      return out;
    }
    pugi::xml_document list;
    ParseXml(list, body, kMaxListDocumentBytes);
    for (const TSitePart& p : ReadPartsListEntries(list).Entries) {
      if (TWalkResult r = take(walk.PartStep(u.Id, p.Id, p.FileUrl, p.DocBinding, p.Size)); r.Turn != TWalkTurn::Use) {
        out.turn = r.Turn;
        return out;
      }
    }
  }
  // Reaching here means every list and part of every entry was used; the turn stays Use.
  return out;
}

// Double-quoted and with a leading space, so it can be spliced after the previous attribute. For
// example, the size attribute of "abc" reads ="3".
std::string Binding(const char* size, const char* hash, const std::string& of) {
  return std::string(" ") + size + "=\"" + std::to_string(of.size()) + "\" " + hash + "=\"" + TContentHash::Of(of) +
         "\"";
}

struct SiteWalk : ::testing::Test {
  TSigningKey key = TSigningKey::Generate();     // the installation's own
  TSigningKey other = TSigningKey::Generate();   // nobody's the agent trusts
  TSigningKey online = TSigningKey::Generate();  // root 1's signing key
  TSigningKey offline = TSigningKey::Generate(); // root 1's root key

  const std::string part = "<?xml version=\"1.0\"?><root><data>QUJD</data></root>";
  // The part is declared with size 3 and bound to the exact bytes of part. Under keys, the part's
  // fetch limit is part.size().
  const std::string list = "<?xml version=\"1.0\"?><root><update><part id=\"1\" file=\"" + kPartUrl +
                           "\" size=\"3\" md5=\"x\"" + Binding("docsize", "dochash", part) + "/></update></root>";
  // One update, id 7. Its list is bound to the exact bytes of list and its file to size 3 and the
  // hash of "ABC".
  const std::string manifest = "<?xml version=\"1.0\"?><root><Updates><update state=\"0\" id=\"7\" file=\"a.exe\" inparts=\"" +
                               kListUrl + "\" md5=\"x\"" + Binding("listsize", "listhash", list) +
                               " filesize=\"3\" filehash=\"" + TContentHash::Of("ABC") + "\"/></Updates></root>";

  // root is the root version the signature names. A version the agent does not hold yet makes the
  // walk fetch that root before the manifest.
  std::string Signature(std::uint64_t root, const TSigningKey& by, const std::string& of) const {
    TSignedManifest m;
    m.Site = "updates";
    m.RootVersion = root;
    m.Sequence = 1;
    m.Issued = kNow - 60;
    m.Expires = kNow + 86400;
    m.ManifestSize = static_cast<std::int64_t>(of.size());
    m.ManifestHash = TContentHash::Of(of);
    m.Signatures = {by.Sign(m.SignedText())};
    return m.Document();
  }
  // Root 1: offline's in the root role, online signs; signed by the
  // installation's key and its own.
  std::string Root1() const {
    TRootDocument r;
    r.Site = "updates";
    r.Version = 1;
    r.Expires = kNow + 365 * 86400;
    r.RootKeys.Add(offline.Public());
    r.SigningKeys.Add(online.Public());
    r.Signatures = {key.Sign(r.SignedText()), offline.Sign(r.SignedText())};
    return r.Document();
  }
  void Begin(TSiteWalk& walk, bool keys) const {
    TTrustKeys k;
    // Without keys the trust set is empty, and the walk skips the signature, roots and bindings,
    // as in the unsigned row.
    if (keys) k.Add(key.Public());
    walk.Trust.Begin(TRootDocument::FromKeys(k, 1), {}, {}, kNow);
  }
};

TEST_F(SiteWalk, EachSiteWalksItsStepsAndEndsAsItsRowSays) {
  const std::string sig = TTrustChain::SignatureUrl(kManifestUrl);
  const std::string root1 = RootUrl(kManifestUrl, 1);
  const auto n = [](std::size_t bytes) { return std::to_string(bytes); };
  // Without keys, manifests and lists are bounded by the list document limit, and a part by the
  // limit derived from its declared size 3.
  const std::string listMax = n(kMaxListDocumentBytes);
  const std::string partMax = n(TDownloadTiming::PartBodyLimit(3));
  const TSite unsignedSite = {{kManifestUrl, {200, manifest}}, {kListUrl, {200, list}}, {kPartUrl, {200, part}}};
  TSite signedSite = unsignedSite;
  // The signed site adds a signature by the installation key naming root 0. The walk then needs no
  // root fetch.
  signedSite[sig] = {200, Signature(0, key, manifest)};
  // Works on a copy, so each row changes one answer without touching the shared sites.
  const auto with = [](TSite site, const std::string& url, TAnswer a) {
    site[url] = std::move(a);
    return site;
  };
  // Under keys, each document is capped at its own signed size. For example, manifest + " " is one
  // byte over its hash and is refused as Mismatch.
  const std::vector<std::string> signedTrail = {
      "signature " + kManifestUrl + " <= " + n(kMaxSignatureDocumentBytes), "manifest " + kManifestUrl + " <= " + n(manifest.size()),
      "parts list of update 7 <= " + n(list.size()), "part 1 of update 7 <= " + n(part.size())};
  const auto first = [&](std::size_t k) { return std::vector<std::string>(signedTrail.begin(), signedTrail.begin() + k); };

  // The same over-limit answer is a refusal (Mismatch) under keys but a plain failure without
  // them. No answer at all for the signature is Failed, with nothing held against the site and
  // nothing stored, so the driver can retry.
  const struct {
    const char* name;
    bool keys;
    TSite site;
    std::vector<std::string> trail;
    TWalkTurn turn;
    TTrustVerdict refusal;  // Trusted: the walk holds nothing against the site
    bool stored;
  } rows[] = {
      {"UnsignedSiteWalksManifestThenListsThenParts", false, unsignedSite,
       {"manifest " + kManifestUrl + " <= " + listMax, "parts list of update 7 <= " + listMax,
        "part 1 of update 7 <= " + partMax},
       TWalkTurn::Use, TTrustVerdict::Trusted, false},
      {"SignedSiteFetchesSignatureThenEachDocumentUpToItsSignedSize", true, signedSite, signedTrail, TWalkTurn::Use,
       TTrustVerdict::Trusted, true},
      {"NewerRootIsFetchedBetweenSignatureAndManifest", true,
       with(with(signedSite, sig, {200, Signature(1, online, manifest)}), root1, {200, Root1()}),
       {signedTrail[0], "root 1 " + kManifestUrl + " <= " + n(kMaxRootDocumentBytes), signedTrail[1], signedTrail[2],
        signedTrail[3]},
       TWalkTurn::Use, TTrustVerdict::Trusted, true},
      {"MissingRootEndsRefused", true, with(signedSite, sig, {200, Signature(1, online, manifest)}),
       {signedTrail[0], "root 1 " + kManifestUrl + " <= " + n(kMaxRootDocumentBytes)}, TWalkTurn::Refused,
       TTrustVerdict::Malformed, true},
      {"RefusedSignatureEndsWithItsState", true, with(signedSite, sig, {200, Signature(0, other, manifest)}), first(1),
       TWalkTurn::Refused, TTrustVerdict::UnknownKey, true},
      {"StatusForTheSignatureIsAnUnsignedSite", true, with(signedSite, sig, {404, "", HttpFailure::None}), first(1), TWalkTurn::Refused,
       TTrustVerdict::Malformed, true},
      {"NoAnswerForTheSignatureIsTheDriversRetry", true, with(signedSite, sig, {0, "", HttpFailure::Failed}), first(1),
       TWalkTurn::Failed, TTrustVerdict::Trusted, false},
      {"ManifestOverItsSignedSizeIsRefused", true, with(signedSite, kManifestUrl, {0, "", HttpFailure::OverLimit}),
       first(2), TWalkTurn::Refused, TTrustVerdict::Mismatch, true},
      {"OverLimitWithoutKeysIsAFailure", false, with(unsignedSite, kManifestUrl, {0, "", HttpFailure::OverLimit}),
       {"manifest " + kManifestUrl + " <= " + listMax}, TWalkTurn::Failed, TTrustVerdict::Trusted, false},
      {"ReplacedManifestIsRefused", true, with(signedSite, kManifestUrl, {200, manifest + " "}), first(2),
       TWalkTurn::Refused, TTrustVerdict::Mismatch, true},
      {"ReplacedPartIsRefused", true, with(signedSite, kPartUrl, {200, part + " "}), first(4), TWalkTurn::Refused,
       TTrustVerdict::Mismatch, true},
      {"PartOverItsSignedSizeIsRefused", true, with(signedSite, kPartUrl, {0, "", HttpFailure::OverLimit}), first(4),
       TWalkTurn::Refused, TTrustVerdict::Mismatch, true},
      {"StatusForAPartsListIsAFailure", true, with(signedSite, kListUrl, {500, "", HttpFailure::None}), first(3), TWalkTurn::Failed,
       TTrustVerdict::Trusted, true},
      {"RefusedCertificateIsAFailureTheDriverKeeps", true,
       with(signedSite, kPartUrl, {0, "", HttpFailure::Certificate}), first(4), TWalkTurn::Failed,
       TTrustVerdict::Trusted, true},
      {"DeadlineForAPartIsAFailure", true, with(signedSite, kPartUrl, {0, "", HttpFailure::TimedOut}), first(4),
       TWalkTurn::Failed, TTrustVerdict::Trusted, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh walk per row, so no trust state or stored flag leaks from one row into another.
    TSiteWalk walk;
    Begin(walk, row.keys);
    const TWalked w = WalkSite(walk, row.site);
    EXPECT_EQ(w.trail, row.trail);
    // Compared by name, so a mismatch prints readable turns.
    EXPECT_EQ(WalkTurnName(w.turn), std::string(WalkTurnName(row.turn)));
    EXPECT_EQ(walk.Trust.Refusal(), row.refusal) << walk.Trust.Reason();
    EXPECT_EQ(walk.Refused(), row.refusal != TTrustVerdict::Trusted);
    if (walk.Refused()) {
      // A refused walk must end with the state code of the very verdict that refused it.
      EXPECT_EQ(walk.EndState(), StateCodeOf(row.refusal));
    }
    EXPECT_EQ(w.stored, row.stored);
  }
}

// TWalkAnswer::Of turns a transport response into a walk answer. The second argument is the
// driver's own success test.
TEST(SiteWalkAnswer, AResponseOfTheSeamCarriesItsStatusKindAndBody) {
  platform::HttpResponse r;
  r.StatusCode = 200;
  r.Body = "body";
  r.ServerTime = 5;
  // With success, the answer came, and both its body and the server time are carried.
  TWalkAnswer a = TWalkAnswer::Of(r, true);
  EXPECT_TRUE(a.Came);
  EXPECT_EQ(a.Body, "body");
  EXPECT_EQ(a.Failure, HttpFailure::None);
  EXPECT_EQ(a.ServerTime, 5);
  r.StatusCode = 206;
  a = TWalkAnswer::Of(r, false);  // the driver's success test decides what came
  // Without success, the body is dropped but the status is kept, even for a 2xx code.
  EXPECT_FALSE(a.Came);
  EXPECT_TRUE(a.Body.empty());
  EXPECT_EQ(a.Status, 206);
  r.StatusCode = 0;
  r.Failure = HttpFailure::OverLimit;
  r.Error = "too long";
  a = TWalkAnswer::Of(r, false);
  // A failed request carries its failure kind, and its error text becomes Why.
  EXPECT_EQ(a.Failure, HttpFailure::OverLimit);
  EXPECT_EQ(a.Why, "too long");
}

}  // namespace
}  // namespace nxr::engine
