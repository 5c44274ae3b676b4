/*
 * Checks a published update site the way agents would, without installing anything. VerifySite
 * starts the trust chain from the given setup and state, then lets the agents' TSiteWalk direct
 * the fetches of the signature document and any root documents it asks for. It then fetches the
 * manifest and, for each entry agents would download, that entry's parts list and part documents.
 * Each document passes through Walk::Bound, which hands its bytes to the walk and notes a problem
 * unless the walk accepts them. Failures are appended to the report's Problems rather than thrown,
 * and the site is reported trusted only when none was noted. FolderFetch and HttpFetch supply the
 * bytes, from a local copy of the site or over HTTP.
 */
#include "tools/nxupd-publish/SiteVerifier.h"

#include <chrono>

#include <pugixml.hpp>

#include "agent/engine/store/LocalNames.h"
#include "agent/engine/site/PartDocument.h"
#include "agent/engine/base/TBase64Decoder.h"
#include "agent/engine/trust/TContentHash.h"
#include "agent/engine/base/TMd5.h"
#include "agent/engine/pass/TSiteWalk.h"
#include "agent/engine/trust/TRootDocument.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "agent/engine/trust/TTrustChain.h"
#include "agent/engine/base/TextUtil.h"
#include "agent/engine/site/UpdXml.h"
#include "agent/engine/site/SiteFormat.h"
#include "agent/engine/site/SiteReader.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"

namespace nxr::tools {
namespace {

using engine::EqualsNoCase;
using engine::TContentHash;

// Drives the agents' walk (TSiteWalk.h) over the fetch: the same steps, the
// same limits, the same checks; what an agent would retry or skip is noted
// as a problem here.
class Walk {
 public:
  // Both are kept by reference, so the fetch and the report must outlive the walk, as they do
  // within VerifySite.
  Walk(const SiteFetch& fetch, SiteReport& report) : fetch_(fetch), report_(report) {}

  // The agents' walk state; its Trust member is the chain that VerifySite begins and later reads
  // the root version and refusal from.
  engine::TSiteWalk Site;

  void Problem(std::string line) { report_.Problems.push_back(std::move(line)); }

  // The step's document, as far as its limit; nullopt with why when it
  // cannot be had.
  std::optional<std::string> Fetch(const engine::TWalkStep& step, std::string& why) const {
    return fetch_(step.Url, step.Limit, why);
  }

  // A document step: its bytes when the walk vouches for them; nullopt (with
  // the problem noted) when it cannot be fetched or differs.
  std::optional<std::string> Bound(const std::string& what, const engine::TWalkStep& step) {
    std::string why;
    auto bytes = Fetch(step, why);
    if (!bytes) {
      Problem(what + " " + step.Url + ": " + why);
      return std::nullopt;
    }
    // Any turn other than Use means the walk does not vouch for these bytes against their step's
    // binding, so the problem is named a mismatch and the bytes are dropped.
    if (Site.Take(step, engine::TWalkAnswer::Bytes(*bytes)).Turn != engine::TWalkTurn::Use) {
      Problem(what + " " + step.Url + ": " + engine::TrustVerdictName(engine::TTrustVerdict::Mismatch));
      return std::nullopt;
    }
    return bytes;
  }

  // An entry of the manifest, checked as an agent with keys takes it: its
  // local names, its parts list, its part documents joined in the order and
  // the base64 mode agents assemble in, the file they make.
  void CheckUpdate(const engine::TSiteUpdate& u) {
    std::string what = "update " + std::to_string(u.Id);
    if (u.Element != engine::kManifestEntryElement) what += " (element <" + u.Element + ">)";
    if (!engine::LocalNameFromUrl(u.FileUrl) || !engine::LocalNameFromUrl(u.PartsUrl)) {
      Problem(what + ": agents refuse the local name of its file or parts list (" + u.FileUrl + ", " + u.PartsUrl +
              ")");
      return;
    }
    // Without both bindings an agent with keys cannot check the list or the file, so nothing more
    // is fetched for this entry.
    if (!u.ListBinding || !u.FileBinding) {
      Problem(what + ": " + engine::TrustVerdictName(engine::TTrustVerdict::Unbound) +
              " (no listsize/listhash or filesize/filehash)");
      return;
    }
    const auto listBytes = Bound(what + ", parts list", Site.ListStep(u.Id, u.PartsUrl, u.ListBinding));
    if (!listBytes) return;
    pugi::xml_document doc;
    try {
      engine::ParseXml(doc, *listBytes, engine::kMaxListDocumentBytes);
    } catch (const engine::EXmlError& e) {
      Problem(what + ", parts list: " + e.what());
      return;
    }
    engine::TSiteRead<engine::TSitePart> read = engine::ReadPartsListEntries(doc);
    if (!read.Found) {
      Problem(what + ", parts list: no " + engine::kSiteRootElement + "/" + engine::kPartsListElement + " element");
      return;
    }
    if (!read.Complete()) {
      Problem(what + ", parts list, entry " + std::to_string(read.ErrorAt) + ": " + read.Error);
      return;
    }
    if (read.Entries.empty()) {
      Problem(what + ": its parts list names no part");
      return;
    }
    std::vector<engine::TSitePart>& parts = read.Entries;
    // Parts are sorted into the order agents assemble them in before decoding, because the decoded
    // bytes are hashed as one stream.
    engine::OrderForAssembly(parts.begin(), parts.end(), [](const engine::TSitePart& p) { return p.Id; });
    // The entry's UpdVer decides whether the part texts form one base64 stream. When they do, one
    // decoder runs across every part and is finished once after the last. Otherwise the decoder is
    // reset and finished for each part.
    const bool joined = engine::PartTextsJoined(u.UpdVer);
    engine::TBase64Decoder decoder;
    TContentHash fileHash;
    engine::TMd5 fileMd5;
    std::int64_t fileSize = 0;
    std::vector<std::uint8_t> out;
    auto emit = [&](std::size_t n) {
      fileHash.Update(out.data(), n);
      fileMd5.Update(out.data(), n);
      fileSize += static_cast<std::int64_t>(n);
    };
    for (const engine::TSitePart& p : parts) {
      std::string partWhat = what + ", part " + std::to_string(p.Id);
      if (p.Element != engine::kPartEntryElement) partWhat += " (element <" + p.Element + ">)";
      if (!engine::LocalNameFromUrl(p.FileUrl)) {
        Problem(partWhat + ": agents refuse the local name of " + p.FileUrl);
        return;
      }
      if (!p.DocBinding) {
        Problem(partWhat + ": " + engine::TrustVerdictName(engine::TTrustVerdict::Unbound));
        return;
      }
      const auto part = Bound(partWhat, Site.PartStep(u.Id, p.Id, p.FileUrl, p.DocBinding, p.Size));
      if (!part) return;
      const auto canonical = engine::CanonicalPartDocument(*part);
      const auto text = engine::PartDocumentData(*part);
      if (!canonical || !text) {
        Problem(partWhat + ": not a part document");
        return;
      }
      // A differing md5 is noted but does not stop the check; only the content-hash binding at the
      // end decides whether the update counts.
      if (!EqualsNoCase(engine::TMd5::Of(*canonical), p.Md5))
        Problem(partWhat + ": its md5 in the parts list differs (agents without keys refuse it)");
      if (!joined) decoder.Reset();
      // The buffer is resized for each part to the most its text can decode to, plus a little
      // room, and is reused; emit feeds only the n bytes just written into both hashes and the
      // size.
      out.resize(engine::TBase64Decoder::MaxDecodedSize(text->size()) + 4);
      emit(decoder.Decode(*text, out.data()));
      if (!joined) emit(decoder.Finish(out.data()));
    }
    if (joined) emit(decoder.Finish(out.data()));
    const std::string hash = fileHash.HexDigest();
    // Example: parts decoding to 1000 and 24 bytes give fileSize 1024, which, with the hex digest,
    // must match the manifest's filesize and filehash.
    if (!u.FileBinding->Matches(fileSize, hash)) {
      Problem(what + ": the update file the parts make " + engine::TrustVerdictName(engine::TTrustVerdict::Mismatch));
      return;
    }
    if (!EqualsNoCase(fileMd5.HexDigest(), u.Md5))
      Problem(what + ": its md5 in the manifest differs (agents without keys refuse it)");
    // The counters and the Checked list grow only for updates whose rebuilt file matched.
    ++report_.Updates;
    report_.Parts += static_cast<int>(parts.size());
    report_.Bytes += fileSize;
    report_.Checked.push_back({u.Id, fileSize, hash});
  }

 private:
  const SiteFetch& fetch_;
  SiteReport& report_;
};

}  // namespace

SiteReport VerifySite(const engine::TTrustSetup& trust, const std::string& manifestUrl, const SiteFetch& fetch,
                      std::int64_t now, const engine::TTrustState& state) {
  SiteReport report;
  Walk walk(fetch, report);
  engine::TTrustChain& chain = walk.Site.Trust;
  // The chain begins from the configured keys, the pinned site and the saved trust state at time
  // now, before any step is taken.
  chain.Begin(trust.Initial, trust.PinnedSite, state, now);
  // The signature document and the roots it asks for, one step at a time.
  engine::TWalkStep step = walk.Site.Begin(manifestUrl);
  const std::string sigUrl = step.Url;
  std::optional<std::string> sigBytes;
  engine::TWalkResult result;
  // Turn starts at Fetch so that, if the first step is already the manifest, the loop is skipped
  // and the check after it reads a set value.
  result.Turn = engine::TWalkTurn::Fetch;
  std::string why;
  while (step.Purpose != engine::TWalkPurpose::Manifest) {
    const auto bytes = walk.Fetch(step, why);
    const bool signature = step.Purpose == engine::TWalkPurpose::Signature;
    // A missing signature ends the check at once. A missing root is handed to the walk as Missing,
    // so the walk decides, as it would for an agent, whether to go on.
    if (signature && !bytes) {
      walk.Problem("signature " + sigUrl + ": " + why);
      return report;
    }
    if (signature) sigBytes = bytes;
    result = walk.Site.Take(step, bytes ? engine::TWalkAnswer::Bytes(*bytes) : engine::TWalkAnswer::Missing(0, why));
    if (result.Turn != engine::TWalkTurn::Fetch) break;
    step = result.Next;
  }
  report.RootVersion = chain.Root().Version;
  // The signature's sequence, expiry and site are reported from its parsed bytes even when the
  // chain refused it, so the report shows what was served.
  if (sigBytes) {
    if (const auto sig = engine::TSignedManifest::Parse(*sigBytes, why)) {
      report.Sequence = sig->Sequence;
      report.Expires = engine::FormatUtc(sig->Expires);
      report.Site = sig->Site;
    }
  }
  // The loop leaves with Turn still Fetch only when the next step is the manifest; any other turn
  // is the chain's refusal.
  if (result.Turn != engine::TWalkTurn::Fetch) {
    walk.Problem("signature " + sigUrl + ": " + engine::TrustVerdictName(chain.Refusal()) + ": " + chain.Reason());
    return report;
  }
  const auto manifest = walk.Bound("manifest", step);
  if (!manifest) return report;
  pugi::xml_document doc;
  try {
    engine::ParseXml(doc, *manifest, engine::kMaxListDocumentBytes);
  } catch (const engine::EXmlError& e) {
    walk.Problem("manifest " + manifestUrl + ": " + e.what());
    return report;
  }
  // The entries an agent acts on: read as its downloaders read them, and
  // only those they fetch (state 0, an inparts address).
  const engine::TSiteRead<engine::TSiteUpdate> entries = engine::ReadManifestEntries(doc, false);
  for (const engine::TSiteUpdate& u : entries.Entries)
    if (engine::OffersPartsList(u.PartsUrl)) walk.CheckUpdate(u);
  if (!entries.Complete())
    walk.Problem("manifest " + manifestUrl + ", entry " + std::to_string(entries.ErrorAt) + ": " + entries.Error +
                 " (agents read no entry from there on)");
  report.Trusted = report.Problems.empty();
  return report;
}

SiteFetch FolderFetch(const std::string& root) {
  return [root](const std::string& url, std::uint64_t maxBytes, std::string& why) -> std::optional<std::string> {
    // A URL's scheme and host are dropped, leaving its path from the first slash on; a URL without
    // a scheme is taken as a path as it stands.
    std::string path = url;
    const std::size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
      const std::size_t slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    const std::size_t query = path.find_first_of("?#");
    if (query != std::string::npos) path.resize(query);
    // Paths holding a /../ or /./ segment or a backslash are refused before any file is looked at.
    if (path.find("/../") != std::string::npos || path.find('\\') != std::string::npos || path.find("/./") != std::string::npos) {
      why = "an address that leaves the site's folder";
      return std::nullopt;
    }
    while (!path.empty()) {
      const std::string candidate = root + path;
      if (platform::FileExists(candidate)) {
        auto bytes = platform::ReadRegularFile(candidate, maxBytes);
        if (!bytes) why = candidate + ": unreadable, or longer than the " + std::to_string(maxBytes) + " bytes bound";
        return bytes;
      }
      const std::size_t next = path.find('/', 1);
      if (next == std::string::npos) break;
      path.erase(0, next);
    }
    why = "not found under " + root;
    return std::nullopt;
  };
}

SiteFetch HttpFetch() {
  return [](const std::string& url, std::uint64_t maxBytes, std::string& why) -> std::optional<std::string> {
    platform::HttpSettings settings;
    settings.Agent = "nxupd-publish";
    settings.MaxBodyBytes = maxBytes;
    // Each fetch is bounded to five minutes in all and sixty seconds without progress;
    // MaxBodyBytes applies the step's limit.
    settings.Timeout = std::chrono::minutes(5);
    settings.StallTimeout = std::chrono::seconds(60);
    platform::HttpResponse r = platform::HttpGet(url, settings);
    // Any status but 200 fails the fetch; status 0 means no response was had, so the client's
    // error text is given instead.
    if (r.StatusCode != 200) {
      why = r.StatusCode == 0 ? r.Error : "HTTP status " + std::to_string(r.StatusCode);
      return std::nullopt;
    }
    return std::move(r.Body);
  };
}

}  // namespace nxr::tools
