#include "tools/nxupd-publish/SiteVerifier.h"

#include <chrono>

#include <pugixml.hpp>

#include "agent/engine/PartDocument.h"
#include "agent/engine/TBase64Decoder.h"
#include "agent/engine/TContentHash.h"
#include "agent/engine/TMd5.h"
#include "agent/engine/TSignedManifest.h"
#include "agent/engine/TextUtil.h"
#include "agent/engine/UpdXml.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"

namespace nxr::tools {
namespace {

using engine::TBinding;
using engine::EqualsNoCase;
using engine::TContentHash;

class Walk {
 public:
  Walk(const SiteFetch& fetch, SiteReport& report) : fetch_(fetch), report_(report) {}

  void Problem(std::string line) { report_.Problems.push_back(std::move(line)); }

  // The document at url, checked against its binding; nullopt (with the
  // problem noted) when it cannot be fetched or differs.
  std::optional<std::string> Bound(const std::string& what, const std::string& url, const TBinding& b) {
    std::string why;
    auto bytes = fetch_(url, static_cast<std::uint64_t>(b.Size), why);
    if (!bytes) {
      Problem(what + " " + url + ": " + why);
      return std::nullopt;
    }
    if (!b.Matches(static_cast<std::int64_t>(bytes->size()), TContentHash::Of(*bytes))) {
      Problem(what + " " + url + ": " + engine::TrustVerdictName(engine::TTrustVerdict::Mismatch));
      return std::nullopt;
    }
    return bytes;
  }

  void CheckUpdate(pugi::xml_node u) {
    const std::string id = u.attribute("id").value();
    const std::string what = "update " + id;
    const auto list = engine::ReadBinding(u, "listsize", "listhash");
    const auto file = engine::ReadBinding(u, "filesize", "filehash");
    if (!list || !file) {
      Problem(what + ": " + engine::TrustVerdictName(engine::TTrustVerdict::Unbound) +
              " (no listsize/listhash or filesize/filehash)");
      return;
    }
    const auto listBytes = Bound(what + ", parts list", u.attribute("inparts").value(), *list);
    if (!listBytes) return;
    pugi::xml_document doc;
    try {
      engine::ParseXml(doc, *listBytes, engine::kMaxListDocumentBytes);
    } catch (const engine::EXmlError& e) {
      Problem(what + ", parts list: " + e.what());
      return;
    }
    const bool joined = u.attribute("updver").as_int(0) < 2;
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
    int parts = 0;
    for (pugi::xml_node p : doc.child("root").child("update").children("part")) {
      const std::string partWhat = what + ", part " + p.attribute("id").value();
      const auto bind = engine::ReadBinding(p, "docsize", "dochash");
      if (!bind) {
        Problem(partWhat + ": " + engine::TrustVerdictName(engine::TTrustVerdict::Unbound));
        return;
      }
      const auto part = Bound(partWhat, p.attribute("file").value(), *bind);
      if (!part) return;
      const auto canonical = engine::CanonicalPartDocument(*part);
      const auto text = engine::PartDocumentData(*part);
      if (!canonical || !text) {
        Problem(partWhat + ": not a part document");
        return;
      }
      if (!EqualsNoCase(engine::TMd5::Of(*canonical), p.attribute("md5").value()))
        Problem(partWhat + ": its md5 in the parts list differs (agents without keys refuse it)");
      if (!joined) decoder.Reset();
      out.resize(engine::TBase64Decoder::MaxDecodedSize(text->size()) + 4);
      emit(decoder.Decode(*text, out.data()));
      if (!joined) emit(decoder.Finish(out.data()));
      ++parts;
    }
    if (joined) emit(decoder.Finish(out.data()));
    if (parts == 0) {
      Problem(what + ": its parts list names no part");
      return;
    }
    if (!file->Matches(fileSize, fileHash.HexDigest())) {
      Problem(what + ": the update file the parts make " + engine::TrustVerdictName(engine::TTrustVerdict::Mismatch));
      return;
    }
    if (!EqualsNoCase(fileMd5.HexDigest(), u.attribute("md5").value()))
      Problem(what + ": its md5 in the manifest differs (agents without keys refuse it)");
    ++report_.Updates;
    report_.Parts += parts;
    report_.Bytes += fileSize;
  }

 private:
  const SiteFetch& fetch_;
  SiteReport& report_;
};

}  // namespace

SiteReport VerifySite(const engine::TTrustKeys& keys, const std::string& manifestUrl, const SiteFetch& fetch,
                      std::int64_t now) {
  SiteReport report;
  Walk walk(fetch, report);
  const std::string sigUrl = manifestUrl + std::string(engine::kSignatureSuffix);
  std::string why;
  const auto sigBytes = fetch(sigUrl, engine::kMaxSignatureDocumentBytes, why);
  if (!sigBytes) {
    walk.Problem("signature " + sigUrl + ": " + why);
    return report;
  }
  const auto sig = engine::TSignedManifest::Parse(*sigBytes, why);
  if (!sig) {
    walk.Problem("signature " + sigUrl + ": " + engine::TrustVerdictName(engine::TTrustVerdict::Malformed) + ": " + why);
    return report;
  }
  report.Sequence = sig->Sequence;
  report.Expires = engine::FormatUtc(sig->Expires);
  const engine::TTrustVerdict verdict = sig->Verify(keys, now, 0, why);
  if (verdict != engine::TTrustVerdict::Trusted) {
    walk.Problem("signature " + sigUrl + ": " + engine::TrustVerdictName(verdict) + ": " + why);
    return report;
  }
  const auto manifest = walk.Bound("manifest", manifestUrl, TBinding{sig->ManifestSize, sig->ManifestHash});
  if (!manifest) return report;
  pugi::xml_document doc;
  try {
    engine::ParseXml(doc, *manifest, engine::kMaxListDocumentBytes);
  } catch (const engine::EXmlError& e) {
    walk.Problem("manifest " + manifestUrl + ": " + e.what());
    return report;
  }
  for (pugi::xml_node u : doc.child("root").child("Updates").children("update")) walk.CheckUpdate(u);
  report.Trusted = report.Problems.empty();
  return report;
}

SiteFetch FolderFetch(const std::string& root) {
  return [root](const std::string& url, std::uint64_t maxBytes, std::string& why) -> std::optional<std::string> {
    std::string path = url;
    const std::size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
      const std::size_t slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    const std::size_t query = path.find_first_of("?#");
    if (query != std::string::npos) path.resize(query);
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
    settings.Timeout = std::chrono::minutes(5);
    settings.StallTimeout = std::chrono::seconds(60);
    platform::HttpResponse r = platform::HttpGet(url, settings);
    if (r.StatusCode != 200) {
      why = r.StatusCode == 0 ? r.Error : "HTTP status " + std::to_string(r.StatusCode);
      return std::nullopt;
    }
    return std::move(r.Body);
  };
}

}  // namespace nxr::tools
