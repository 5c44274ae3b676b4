/*
 * Keeps the publisher's private state for one update site and reconciles it with the folder that
 * is served to agents. The state records the site name, the published root documents, the last
 * sequence number, and copies of the last signed manifest and signature. Open loads the state and
 * reads the served folder. It then either starts a new state, promotes a publication that an
 * earlier run left under way, refuses a served folder that differs, or takes the folder over with
 * --adopt. Signing follows a fixed order: CheckSigningKeys, MakeSignature, BeginSigned, then
 * EndSigned. BeginSigned records hashes of the new documents before they are served. A run that
 * stops before EndSigned is completed by the next Open once the served files match those hashes.
 */
#include "tools/nxupd-publish/PublisherState.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <pugixml.hpp>

#include "agent/engine/RegistrySettings.h"
#include "agent/engine/site/UpdXml.h"
#include "agent/engine/trust/TContentHash.h"
#include "agent/engine/trust/TrustText.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "tools/nxupd-publish/SigningKey.h"
#include "tools/nxupd-publish/SiteVerifier.h"
#include "tools/nxupd-publish/UpdatePublisher.h"

namespace nxr::tools {
namespace {

// The first line of the state file. LoadState refuses any other first line.
constexpr std::string_view kStateHeader = "nxupd-publish-state 1";
constexpr const char* kStateFile = "state";
constexpr const char* kManifestName = "cvupd_2025.xml";
// Upper bound for every count parsed from the state file or a served root name. NextSequence also
// stops there, so base + 1 fits a signed 64-bit value.
constexpr std::uint64_t kMaxSequence = static_cast<std::uint64_t>(INT64_MAX);
constexpr std::uint64_t kMaxStateFileBytes = 4096;

// Adds the platform delimiter unless the folder already ends in / or \; an empty folder stays
// empty. For example, "/var/s" becomes "/var/s/".
std::string WithDelimiter(std::string folder) {
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += platform::kPathDelimiter;
  return folder;
}

std::string SignatureName() { return std::string(kManifestName) + std::string(engine::kSignatureSuffix); }
std::string RootName(std::uint64_t version) { return RootFileName(version); }

std::string Joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

// False when nothing is pending. Otherwise both the size and the content hash of bytes must equal
// the recorded binding.
bool MatchesPending(const std::optional<engine::TBinding>& pending, std::string_view bytes) {
  return pending && pending->Matches(static_cast<std::int64_t>(bytes.size()), engine::TContentHash::Of(bytes));
}

engine::TBinding BindingOf(std::string_view bytes) {
  return {static_cast<std::int64_t>(bytes.size()), engine::TContentHash::Of(bytes)};
}

// Update ids in their numeric order (ids that are no number after them).
struct IdOrder {
  // Shorter ids come first, and ids of equal length compare as text, so "9" sorts before "10" and
  // "10" before "11".
  bool operator()(const std::string& a, const std::string& b) const {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
};
using Entries = std::map<std::string, std::map<std::string, std::string>, IdOrder>;

// Adds one entry per update element under root/Updates, keyed by its id attribute and mapping
// every attribute name to its value. A second "7" becomes "7'" and a third "7''". On an XML error,
// sets why and returns false; entries are not added then.
bool ReadEntries(std::string_view bytes, Entries& out, std::string& why) {
  pugi::xml_document doc;
  try {
    engine::ParseXml(doc, bytes, engine::kMaxListDocumentBytes);
  } catch (const engine::EXmlError& e) {
    why = e.what();
    return false;
  }
  for (pugi::xml_node u : doc.child("root").child("Updates").children("update")) {
    std::string id = u.attribute("id").value();
    while (out.count(id)) id += "'";  // an id listed twice stays visible
    auto& attributes = out[id];
    for (pugi::xml_attribute a : u.attributes()) attributes[a.name()] = a.value();
  }
  return true;
}

// A short summary for messages, such as "update 7" or "updates 7, 10".
std::string Ids(std::string_view manifest) {
  Entries entries;
  std::string why;
  if (!ReadEntries(manifest, entries, why)) return "unreadable";
  if (entries.empty()) return "no updates";
  std::vector<std::string> ids;
  for (const auto& [id, attributes] : entries) ids.push_back(id);
  return (ids.size() == 1 ? "update " : "updates ") + Joined(ids, ", ");
}

// What the publisher finds in the served folder.
struct ServedSite {
  // Present is kept apart from the content, so a path that exists but cannot be read can be
  // reported as unreadable rather than as missing.
  bool ManifestPresent = false;
  std::optional<std::string> Manifest;  // nullopt while present: unreadable
  bool SignaturePresent = false;
  std::optional<std::string> Signature;
  // Served root documents by version number; nullopt when that file cannot be read.
  std::map<std::uint64_t, std::optional<std::string>> Roots;
  std::vector<std::string> StrayRoots;  // names of the form that name no version

  // True only when the folder holds none of the site's files, including misnamed root files.
  bool Empty() const { return !ManifestPresent && !SignaturePresent && Roots.empty() && StrayRoots.empty(); }
};

// Only names of the form cvupd_2025.xml.N plus the root suffix are treated as roots. A name whose
// middle part is not a count, is 0, or whose entry lacks nameExact is kept as a stray name and is
// not read.
ServedSite ReadServed(const ServedPaths& paths) {
  ServedSite s;
  s.ManifestPresent = platform::PathPresent(paths.Manifest);
  if (s.ManifestPresent) s.Manifest = platform::ReadRegularFile(paths.Manifest, engine::kMaxListDocumentBytes);
  s.SignaturePresent = platform::PathPresent(paths.Signature);
  if (s.SignaturePresent)
    s.Signature = platform::ReadRegularFile(paths.Signature, engine::kMaxSignatureDocumentBytes);
  const std::string prefix = std::string(kManifestName) + ".";
  const std::string_view suffix = engine::kRootSuffix;
  for (const platform::DirEntry& e : platform::ListDirectory(paths.Folder)) {
    // The length test needs at least one character between the prefix and the suffix, so the
    // middle is never empty.
    if (e.name.size() <= prefix.size() + suffix.size() || e.name.compare(0, prefix.size(), prefix) != 0 ||
        e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string middle = e.name.substr(prefix.size(), e.name.size() - prefix.size() - suffix.size());
    const auto version = engine::ParseCount(middle, kMaxSequence);
    if (!version || *version == 0 || !e.nameExact) {
      s.StrayRoots.push_back(e.name);
      continue;
    }
    // The file is read through paths.Root(version), the name built from the parsed version, not
    // through the listed name.
    s.Roots[*version] = platform::ReadRegularFile(paths.Root(*version), engine::kMaxRootDocumentBytes);
  }
  return s;
}

// Lists what the served folder holds, for the error raised when a state has no record of a served
// site.
std::string Describe(const ServedSite& s) {
  std::vector<std::string> parts;
  if (s.ManifestPresent) parts.push_back("a manifest with " + (s.Manifest ? Ids(*s.Manifest) : "unreadable content"));
  if (s.SignaturePresent) {
    std::string why;
    const auto sig = s.Signature ? engine::TSignedManifest::Parse(*s.Signature, why) : std::nullopt;
    parts.push_back(sig ? "signed with sequence " + std::to_string(sig->Sequence) : "a signature document");
  } else if (s.ManifestPresent) {
    parts.push_back("unsigned");
  }
  for (const auto& [version, bytes] : s.Roots) parts.push_back("root version " + std::to_string(version));
  for (const auto& name : s.StrayRoots) parts.push_back(name);
  return Joined(parts, ", ");
}

// Returns a single line when either document does not parse. Otherwise returns one line per group
// of fields that differ. If the fields compared here all agree (for example, only the signature
// values differ), it returns a generic line so that a difference is still reported.
std::vector<std::string> SignatureDifferences(const std::string& mine, const std::string& served) {
  std::string why;
  const auto a = engine::TSignedManifest::Parse(mine, why);
  const auto b = engine::TSignedManifest::Parse(served, why);
  if (!b) return {"the served signature document is not one the publisher wrote (" + why + ")"};
  if (!a) return {"the served signature document differs from the one last written"};
  std::vector<std::string> out;
  if (a->Sequence != b->Sequence)
    out.push_back("served signature has sequence " + std::to_string(b->Sequence) + ", the publisher signed " +
                  std::to_string(a->Sequence));
  if (a->Site != b->Site)
    out.push_back("served signature is for site \"" + b->Site + "\", the publisher signed for \"" + a->Site + "\"");
  // A change of Format alone is reported on this same root version line.
  if (a->RootVersion != b->RootVersion || a->Format != b->Format)
    out.push_back("served signature names root version " + std::to_string(b->RootVersion) +
                  ", the publisher signed under " + std::to_string(a->RootVersion));
  if (a->Issued != b->Issued || a->Expires != b->Expires)
    out.push_back("served signature was issued " + engine::FormatUtc(b->Issued) + " and expires " +
                  engine::FormatUtc(b->Expires) + ", the publisher's " + engine::FormatUtc(a->Issued) + " and " +
                  engine::FormatUtc(a->Expires));
  if (a->ManifestSize != b->ManifestSize || a->ManifestHash != b->ManifestHash)
    out.push_back("served signature binds another manifest (" + std::to_string(b->ManifestSize) +
                  " bytes, the publisher's " + std::to_string(a->ManifestSize) + ")");
  auto keys = [](const engine::TSignedManifest& m) {
    std::vector<std::string> ids;
    for (const auto& s : m.Signatures) ids.push_back(s.KeyId);
    return Joined(ids, ", ");
  };
  if (keys(*a) != keys(*b))
    out.push_back("served signature is signed by key " + keys(*b) + ", the publisher's by " + keys(*a));
  if (out.empty()) out.push_back("served signature document differs from the one last written");
  return out;
}

// Each way the served folder differs from the state.
std::vector<std::string> Differences(const TPublisherState& st, const ServedSite& served) {
  // A served file that matches the pending binding in the state is not counted as a difference. It
  // is the publication that the last run started, and PromotePendingSignature takes it over later.
  std::vector<std::string> out;
  if (!served.ManifestPresent) {
    if (!st.Manifest.empty())
      out.push_back("the manifest is not served (the publisher last signed one with " + Ids(st.Manifest) + ")");
  } else if (!served.Manifest) {
    out.push_back("the served manifest cannot be read (not a regular file, or larger than " +
                  std::to_string(engine::kMaxListDocumentBytes) + " bytes)");
  } else if (*served.Manifest != st.Manifest && !MatchesPending(st.PendingManifest, *served.Manifest)) {
    if (st.Manifest.empty()) {
      out.push_back("a manifest is served (" + Ids(*served.Manifest) + "), but the publisher never signed one");
    } else {
      Entries entries;
      std::string why;
      if (!ReadEntries(*served.Manifest, entries, why)) {
        out.push_back("served manifest differs from the one last signed and is no manifest (" + why + ")");
      } else {
        // When the entries of both manifests are identical, the bytes differ somewhere else, which
        // is reported as "outside its entries".
        const auto d = ManifestDifferences(st.Manifest, *served.Manifest);
        out.push_back("served manifest differs from the one last signed: " +
                      (d.empty() ? std::string("outside its entries") : Joined(d, ", ")));
      }
    }
  }

  std::string why;
  if (!served.SignaturePresent) {
    if (!st.Signature.empty()) {
      const auto mine = engine::TSignedManifest::Parse(st.Signature, why);
      out.push_back("the signature document is not served (the publisher last signed sequence " +
                    (mine ? std::to_string(mine->Sequence) : std::string("?")) + ")");
    }
  } else if (!served.Signature) {
    out.push_back("the served signature document cannot be read (not a regular file, or larger than " +
                  std::to_string(engine::kMaxSignatureDocumentBytes) + " bytes)");
  } else if (*served.Signature != st.Signature && !MatchesPending(st.PendingSignature, *served.Signature)) {
    if (st.Signature.empty()) {
      const auto theirs = engine::TSignedManifest::Parse(*served.Signature, why);
      out.push_back("a signature document is served" +
                    (theirs ? " (sequence " + std::to_string(theirs->Sequence) + ")" : std::string()) +
                    ", but the publisher never signed one");
    } else {
      for (auto& d : SignatureDifferences(st.Signature, *served.Signature)) out.push_back(std::move(d));
    }
  }

  // Runs after PromotePendingRoot, so a served root that the last run left pending has already
  // been counted as published. Roots[version - 1] is in range because 1 <= version <= RootVersion
  // and Roots holds RootVersion documents.
  for (const auto& [version, bytes] : served.Roots) {
    if (version > st.RootVersion) {
      out.push_back("root version " + std::to_string(version) + " is served but was never published");
    } else if (!bytes) {
      out.push_back("served root version " + std::to_string(version) + " cannot be read");
    } else if (*bytes != st.Roots[version - 1]) {
      out.push_back("served root version " + std::to_string(version) + " differs from the one published");
    }
  }
  // Each published version must still be served. Together with the loop above, this catches
  // removed roots as well as extra ones.
  for (std::uint64_t v = 1; v <= st.RootVersion; ++v)
    if (!served.Roots.count(v)) out.push_back("root version " + std::to_string(v) + " was published but is not served");
  for (const auto& name : served.StrayRoots) out.push_back(name + " is served but is no root document published");
  return out;
}

// Records root version RootVersion + 1 as published only if the state folder holds a pending copy
// of it and the served file has the same bytes. For example, with RootVersion 2, a state copy of
// root 3 and an identical served root 3, RootVersion becomes 3.
void PromotePendingRoot(SigningPlan& plan, const ServedSite& served) {
  TPublisherState& st = plan.State;
  const auto it = served.Roots.find(st.RootVersion + 1);
  if (!st.PendingRoot || it == served.Roots.end() || !it->second || *it->second != *st.PendingRoot) return;
  st.Roots.push_back(*st.PendingRoot);
  st.PendingRoot.reset();
  ++st.RootVersion;
  WriteStateFile(st);
  plan.Notes.push_back("root version " + std::to_string(st.RootVersion) +
                       " was served by a run that ended early; the state now records it as published");
}

// A publication the state records as under way and that the served folder
// holds whole: it becomes the last one signed.
void PromotePendingSignature(SigningPlan& plan, const ServedSite& served) {
  // Both served documents must match their bindings; one alone is left as it is. The copies are
  // written before the state file drops the pending lines. A stop in between therefore leaves the
  // pending record, and a later Open promotes it again.
  TPublisherState& st = plan.State;
  if (!served.Manifest || !served.Signature || !MatchesPending(st.PendingManifest, *served.Manifest) ||
      !MatchesPending(st.PendingSignature, *served.Signature))
    return;
  WriteStateCopy(st, kManifestName, *served.Manifest);
  WriteStateCopy(st, SignatureName(), *served.Signature);
  st.Manifest = *served.Manifest;
  st.Signature = *served.Signature;
  st.PendingManifest.reset();
  st.PendingSignature.reset();
  WriteStateFile(st);
}

// Takes the served site over as the state, after checking it as an agent
// with the given keys would.
void Adopt(SigningPlan& plan, const StateOptions& o, const ServedSite& served, std::int64_t now) {
  // Checks the inputs before any verification. The manifest must be readable and no stray root
  // names may be served. The agents' keys are needed whenever a signature or a root is served, and
  // the threshold must be between 1 and the number of keys given.
  TPublisherState& st = plan.State;
  if (served.ManifestPresent && !served.Manifest) throw PublishError("--adopt: the served manifest cannot be read");
  if (!served.StrayRoots.empty())
    throw PublishError("--adopt: " + served.StrayRoots.front() + " is served but is no root document");
  const bool needKeys = served.SignaturePresent || !served.Roots.empty();
  if (needKeys && o.Keys.Empty())
    throw PublishError("--adopt needs the agents' keys to check the served site with: --key PUB (repeatable)");
  if (o.KeysThreshold < 1 || (!o.Keys.Empty() && o.KeysThreshold > o.Keys.Keys().size()))
    throw PublishError("--keys-threshold " + std::to_string(o.KeysThreshold) + " is more than the " +
                       std::to_string(o.Keys.Keys().size()) + " keys given");

  // The served roots, walked one by one from the agents' keys.
  std::vector<std::string> roots;
  // Starts from the root that agents build from their configured keys. Each served version from 1
  // upward must be accepted as the successor of the one before it, and the walk stops at the first
  // version that is not served.
  engine::TRootDocument root = engine::TRootDocument::FromKeys(o.Keys, o.KeysThreshold);
  for (std::uint64_t v = 1; served.Roots.count(v); ++v) {
    const auto& bytes = served.Roots.at(v);
    std::string why;
    const auto next = bytes ? engine::TRootDocument::Parse(*bytes, why) : std::nullopt;
    if (!next) throw PublishError("--adopt: served root version " + std::to_string(v) + " cannot be read" +
                                  (bytes ? ": " + why : std::string()));
    if (root.VerifySuccessor(*next, why) != engine::TTrustVerdict::Trusted)
      throw PublishError("--adopt: served root version " + std::to_string(v) + " does not follow the one before: " + why);
    root = *next;
    roots.push_back(*bytes);
  }
  // Finds a gap. If versions 1 and 3 are served, the walk stops after 1 and the message reads
  // "root version 3 is served without version 2 before it".
  if (roots.size() != served.Roots.size())
    throw PublishError("--adopt: root version " + std::to_string(served.Roots.rbegin()->first) +
                       " is served without version " + std::to_string(roots.size() + 1) + " before it");

  // The site starts as the one named by the last root reached, and is then checked against the
  // signature and --site-name.
  std::string site = root.Site;
  std::optional<engine::TSignedManifest> sig;
  if (served.SignaturePresent) {
    std::string why;
    sig = served.Signature ? engine::TSignedManifest::Parse(*served.Signature, why) : std::nullopt;
    if (!sig) throw PublishError("--adopt: the served signature document cannot be read" + (why.empty() ? "" : ": " + why));
    engine::TTrustSetup trust;
    trust.Checked = true;
    trust.Initial = engine::TRootDocument::FromKeys(o.Keys, o.KeysThreshold);
    // A signature of the first form names no site; an agent that pins one refuses it.
    if (sig->Format != 1) trust.PinnedSite = o.SiteName;
    // Verifies the served folder as an agent would, starting from the same root built from the
    // keys. The site is pinned only for signatures of a format other than 1.
    const SiteReport report =
        VerifySite(trust, "site:" + std::string(engine::kManifestPath), FolderFetch(o.OutDir), now);
    if (!report.Trusted)
      throw PublishError("--adopt: the served site is not trusted with the keys given: " + Joined(report.Problems, "; "));
    if (sig->Format != 1) {
      if (!site.empty() && sig->Site != site)
        throw PublishError("--adopt: the served signature is for site \"" + sig->Site + "\", its roots for \"" + site + "\"");
      site = sig->Site;
    }
  } else if (served.ManifestPresent) {
    plan.Notes.push_back("--adopt: the served manifest is unsigned; its " + Ids(*served.Manifest) +
                         " are taken as they are and signed from now on");
  }
  if (site.empty()) site = o.SiteName.empty() ? kDefaultSiteName : o.SiteName;
  if (!o.SiteName.empty() && o.SiteName != site)
    throw PublishError("--site-name " + o.SiteName + ", but the served site is \"" + site + "\"");
  if (st.Present && st.Site != site)
    throw PublishError("the state " + st.Folder + " is of site \"" + st.Site + "\", the served site is \"" + site +
                       "\": give the --state-dir of that site");

  // Keeps the state's sequence only if it was counted under this root version, then raises it to
  // the served signature's sequence if that signature is under the same version. For example,
  // state 12 under root 2 and a served sequence 10 under root 2 give 12, so no number is signed
  // twice.
  const std::uint64_t version = roots.size();
  std::uint64_t sequence = st.Present && st.SequenceRoot == version ? st.Sequence : 0;
  if (sig && sig->RootVersion == version) sequence = std::max(sequence, sig->Sequence);
  // The copies are written before the state file. A document that is not served is passed as
  // empty, which removes any old copy.
  MakeStateFolder(st.Folder);
  for (std::uint64_t v = 1; v <= version; ++v) WriteStateCopy(st, RootName(v), roots[v - 1]);
  WriteStateCopy(st, kManifestName, served.Manifest.value_or(""));
  WriteStateCopy(st, SignatureName(), served.Signature.value_or(""));
  st.Site = site;
  st.RootVersion = version;
  st.Roots = roots;
  st.PendingRoot.reset();
  st.Sequence = sequence;
  st.SequenceRoot = version;
  st.Manifest = served.Manifest.value_or("");
  st.Signature = served.Signature.value_or("");
  st.PendingManifest.reset();
  st.PendingSignature.reset();
  st.Present = true;
  WriteStateFile(st);
  plan.Notes.push_back("--adopt: took over the served site \"" + site + "\" (root version " + std::to_string(version) +
                       (sig ? ", sequence " + std::to_string(sig->Sequence) : std::string(", unsigned")) +
                       ") into the state " + st.Folder);
}

// Checks the options, loads the state and reads the served folder. There are four outcomes: a new
// state for an empty folder, adoption of a served site the state lacks, refusal of a folder that
// differs from the state, or completion of a pending publication.
SigningPlan Open(const StateOptions& o, const std::string* rootSite, std::int64_t now) {
  if (o.StateDir.empty()) throw PublishError("signing needs the publisher's state folder (--state-dir)");
  if (o.OutDir.empty()) throw PublishError("--out is required");
  if (!o.SiteName.empty() && !engine::IsSiteName(o.SiteName))
    throw PublishError("--site-name must be 1 to 64 of A-Z a-z 0-9 . _ -, starting with a letter or digit");
  SigningPlan plan;
  plan.State = LoadState(o.StateDir);
  TPublisherState& st = plan.State;
  if (st.Present && !o.SiteName.empty() && o.SiteName != st.Site)
    throw PublishError("--site-name " + o.SiteName + " is not the site of the state " + st.Folder + " (\"" + st.Site +
                       "\"); a site keeps its name: agents remember it");
  const ServedSite served = ReadServed(ServedPaths(o.OutDir));
  if (!st.Present) {
    if (!served.Empty() && !o.Adopt)
      throw PublishError("the served folder " + o.OutDir + " holds a site (" + Describe(served) +
                         ") that the state " + st.Folder +
                         " has no record of: check it and take it over with --adopt --key PUB, or give the "
                         "--state-dir (or --site-name) that holds its state");
    if (!served.Empty()) {
      Adopt(plan, o, served, now);
    } else {
      // rootSite is given only through OpenForRoot; it is the site of the root document about to
      // be published.
      if (rootSite && !o.SiteName.empty() && o.SiteName != *rootSite)
        throw PublishError("--site-name " + o.SiteName + ", but the root document is for site \"" + *rootSite + "\"");
      st.Site = rootSite ? *rootSite : (o.SiteName.empty() ? kDefaultSiteName : o.SiteName);
      if (!rootSite && o.SiteName.empty())
        plan.Notes.push_back(std::string("the site is named \"") + kDefaultSiteName +
                             "\" (no --site-name given); agents that pin UpdateSite need the same name");
      MakeStateFolder(st.Folder);
      plan.Notes.push_back("the publisher's state of this site is kept in " + st.Folder);
    }
  } else {
    // Must run before Differences, or a pending root that is already served would be reported as
    // never published.
    PromotePendingRoot(plan, served);
    const auto differences = Differences(st, served);
    if (!differences.empty()) {
      if (!o.Adopt)
        throw PublishError("the served folder " + o.OutDir + " differs from what this publisher served (state " +
                           st.Folder + "): " + Joined(differences, "; ") +
                           ". Find out who changed it; restore it, or take it over with --adopt --key PUB after "
                           "checking it");
      for (const auto& d : differences) plan.Notes.push_back("--adopt: " + d);
      Adopt(plan, o, served, now);
    } else {
      // Runs only when nothing differs. This is the case where any served documents that are not
      // the last signed ones match the pending bindings.
      PromotePendingSignature(plan, served);
    }
  }
  if (served.Manifest) plan.ServedManifest = served.Manifest;
  plan.Root = st.CurrentRoot();
  return plan;
}

}  // namespace

// For example, version 3 gives "cvupd_2025.xml.3" followed by the root suffix.
std::string RootFileName(std::uint64_t version) {
  return std::string(kManifestName) + "." + std::to_string(version) + std::string(engine::kRootSuffix);
}

// On Windows, gives %LOCALAPPDATA%\nxupd-publish\SITE\. Elsewhere, gives
// $XDG_STATE_HOME/nxupd-publish/SITE/ when that variable is absolute, or else
// $HOME/.local/state/nxupd-publish/SITE/. Returns nullopt with a reason when no usable variable is
// set; a relative $HOME is treated as unset.
std::optional<std::string> DefaultStateFolder(const std::string& site, std::string& why) {
  const char d = platform::kPathDelimiter;
#ifdef _WIN32
  const char* local = std::getenv("LOCALAPPDATA");
  if (!local || !*local) {
    why = "%LOCALAPPDATA% is not set: give --state-dir";
    return std::nullopt;
  }
  return WithDelimiter(local) + "nxupd-publish" + d + site + d;
#else
  // XDG: a relative $XDG_STATE_HOME is to be ignored.
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && xdg[0] == '/') return WithDelimiter(xdg) + "nxupd-publish" + d + site + d;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    why = "neither $XDG_STATE_HOME nor $HOME is set: give --state-dir";
    return std::nullopt;
  }
  return WithDelimiter(home) + ".local" + d + "state" + d + "nxupd-publish" + d + site + d;
#endif
}

// For example, an out folder of "/srv/site" gives the manifest path
// "/srv/site/upload/update/xml/cvupd_2025.xml" and the signature path made by adding the signature
// suffix to it.
ServedPaths::ServedPaths(const std::string& outDir) {
  Folder = outDir;
  if (!Folder.empty() && Folder.back() != '/' && Folder.back() != '\\') Folder += '/';
  Folder += "upload/update/xml/";
  Manifest = Folder + kManifestName;
  Signature = Manifest + std::string(engine::kSignatureSuffix);
}

std::string ServedPaths::Root(std::uint64_t version) const { return Folder + RootName(version); }

// Version 0 means no root has been published yet, so the root is default-constructed. Roots filled
// by Adopt were parsed during its walk.
engine::TRootDocument TPublisherState::CurrentRoot() const {
  if (RootVersion == 0) return {};
  std::string why;
  return *engine::TRootDocument::Parse(Roots.back(), why);  // checked by LoadState
}

// An empty or unparsable signature copy leaves the recorded Sequence as the answer.
std::uint64_t TPublisherState::LastSequence() const {
  std::uint64_t last = Sequence;
  std::string why;
  if (const auto sig = engine::TSignedManifest::Parse(Signature, why)) last = std::max(last, sig->Sequence);
  return last;
}

// Returns a state with Present false when the folder or its state file is missing; the folder is
// still checked to be private when it exists. Otherwise, reads the lines in the order
// WriteStateFile writes them and refuses anything out of place. It then loads the copies and
// checks each root's version and site.
TPublisherState LoadState(const std::string& folder) {
  TPublisherState st;
  st.Folder = WithDelimiter(folder);
  if (!platform::DirectoryExists(folder)) return st;
  std::string refusal;
  if (!platform::EnsurePrivateFolder(st.Folder, refusal))
    throw PublishError("the publisher's state folder must be its owner's alone: " + refusal);
  if (!platform::PathPresent(st.Folder + kStateFile)) return st;
  auto damaged = [&](const std::string& why) {
    return PublishError("the publisher's state in " + st.Folder + " is damaged: " + why);
  };
  const auto text = platform::ReadRegularFile(st.Folder + kStateFile, kMaxStateFileBytes);
  if (!text) throw damaged("its state file cannot be read");
  engine::TLineReader in(*text);
  std::string_view line;
  std::optional<std::string_view> f;
  if (!in.Next(line) || line != kStateHeader) throw damaged("the state file does not start with \"nxupd-publish-state 1\"");
  if (!(f = in.Field("site")) || !engine::IsSiteName(*f)) throw damaged("no site line");
  st.Site = std::string(*f);
  auto count = [&](const char* word) {
    const auto v = in.Field(word);
    const auto n = v ? engine::ParseCount(*v, kMaxSequence) : std::nullopt;
    if (!n) throw damaged(std::string("no ") + word + " line");
    return *n;
  };
  st.RootVersion = count("root");
  st.Sequence = count("sequence");
  st.SequenceRoot = count("sequence-root");
  auto binding = [&](const char* word) {
    const auto v = in.Field(word);
    const std::size_t cut = v ? v->find(' ') : std::string_view::npos;
    const auto size = cut != std::string_view::npos ? engine::ParseCount(v->substr(0, cut), kMaxSequence) : std::nullopt;
    if (!size || !engine::TContentHash::IsHexDigest(v->substr(cut + 1))) throw damaged(std::string("no ") + word + " line");
    return engine::TBinding{static_cast<std::int64_t>(*size), std::string(v->substr(cut + 1))};
  };
  // The pending lines are optional but always come as a pair, the manifest line first.
  if (in.PeekWord("pending-manifest")) {
    st.PendingManifest = binding("pending-manifest");
    st.PendingSignature = binding("pending-signature");
  }
  if (!in.AtEnd()) throw damaged("the state file has lines it should not have");
  // A missing copy becomes an empty string, which means "none", as WriteStateCopy uses it.
  auto copy = [&](const std::string& name, std::uint64_t max) -> std::string {
    if (!platform::PathPresent(st.Folder + name)) return {};
    auto bytes = platform::ReadRegularFile(st.Folder + name, max);
    if (!bytes) throw damaged(name + " cannot be read");
    return *bytes;
  };
  st.Manifest = copy(kManifestName, engine::kMaxListDocumentBytes);
  st.Signature = copy(SignatureName(), engine::kMaxSignatureDocumentBytes);
  for (std::uint64_t v = 1; v <= st.RootVersion; ++v) {
    std::string bytes = copy(RootName(v), engine::kMaxRootDocumentBytes);
    std::string why;
    const auto root = engine::TRootDocument::Parse(bytes, why);
    if (!root || root->Version != v || root->Site != st.Site)
      throw damaged("root version " + std::to_string(v) + " is missing or not a root document of the site");
    st.Roots.push_back(std::move(bytes));
  }
  // A copy of the next root version that is already in the folder is a root that a run started to
  // publish; PromotePendingRoot uses it.
  if (platform::PathPresent(st.Folder + RootName(st.RootVersion + 1)))
    st.PendingRoot = copy(RootName(st.RootVersion + 1), engine::kMaxRootDocumentBytes);
  st.Present = true;
  return st;
}

// Strips trailing delimiters, keeping one character so that "/" stays "/". It creates the parent
// folders, then hands the folder itself to EnsurePrivateFolder.
void MakeStateFolder(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  const std::size_t cut = path.find_last_of("/\\");
  if (cut != std::string::npos && cut > 0 && !platform::CreateDirectories(path.substr(0, cut)))
    throw PublishError("cannot create the folder " + path.substr(0, cut));
  std::string refusal;
  if (!platform::EnsurePrivateFolder(WithDelimiter(path), refusal))
    throw PublishError("the publisher's state folder must be its owner's alone: " + refusal);
}

// Writes the whole file atomically, so a reader sees either the old state or the new one. The
// pending lines are written only when both bindings are set.
void WriteStateFile(const TPublisherState& st) {
  std::string text(kStateHeader);
  text += "\nsite " + st.Site;
  text += "\nroot " + std::to_string(st.RootVersion);
  text += "\nsequence " + std::to_string(st.Sequence);
  text += "\nsequence-root " + std::to_string(st.SequenceRoot) + "\n";
  if (st.PendingManifest && st.PendingSignature) {
    text += "pending-manifest " + std::to_string(st.PendingManifest->Size) + " " + st.PendingManifest->Hash + "\n";
    text += "pending-signature " + std::to_string(st.PendingSignature->Size) + " " + st.PendingSignature->Hash + "\n";
  }
  if (!platform::WriteFileAtomic(st.Folder + kStateFile, text))
    throw PublishError("cannot write the publisher's state " + st.Folder + kStateFile);
}

// Empty bytes remove the copy, and the removal is checked. A copy that remained would be read back
// by LoadState as a document the publisher signed.
void WriteStateCopy(const TPublisherState& st, const std::string& name, std::string_view bytes) {
  if (bytes.empty()) {
    platform::RemoveFile(st.Folder + name);
    if (platform::PathPresent(st.Folder + name)) throw PublishError("cannot remove " + st.Folder + name);
    return;
  }
  if (!platform::WriteFileAtomic(st.Folder + name, bytes))
    throw PublishError("cannot write the publisher's state " + st.Folder + name);
}

SigningPlan OpenForSigning(const StateOptions& options, std::int64_t now) { return Open(options, nullptr, now); }

SigningPlan OpenForRoot(const StateOptions& options, const std::string& rootSite, std::int64_t now) {
  return Open(options, &rootSite, now);
}

// Under root version 0, agents check with their own configured keys, so nothing can be checked
// here. Otherwise, every key must be a signing key of the root. Repeated keys count once toward
// the threshold, so a threshold of 2 with --sign A --sign A is refused.
void CheckSigningKeys(const SigningPlan& plan, const std::vector<const TSigningKey*>& keys) {
  if (keys.empty()) throw PublishError("no signing key given (--sign KEYFILE)");
  const engine::TRootDocument& root = plan.Root;
  if (root.Version == 0) return;  // the agents' configured keys: not known here
  std::set<std::string> ids;
  for (const TSigningKey* k : keys) {
    if (!root.SigningKeys.Find(k->Public().Id)) {
      std::vector<std::string> listed;
      for (const auto& s : root.SigningKeys.Keys()) listed.push_back(s.Id);
      throw PublishError("key " + k->Public().Id + " is not a signing key of root version " +
                         std::to_string(root.Version) + " (its signing keys: " + Joined(listed, ", ") + ")");
    }
    ids.insert(k->Public().Id);
  }
  if (ids.size() < root.SigningThreshold)
    throw PublishError("root version " + std::to_string(root.Version) + " needs signatures by " +
                       std::to_string(root.SigningThreshold) + " of its signing keys; --sign gave " +
                       std::to_string(ids.size()));
}

// The base is the recorded sequence only if it was counted under the current root. It is raised to
// the current signature's sequence under that root, then to the root's SequenceFloor. For example,
// root 3 with floor 100 and sequence 40 recorded under root 2 give 101.
std::uint64_t NextSequence(const SigningPlan& plan) {
  const TPublisherState& st = plan.State;
  std::uint64_t base = st.SequenceRoot == st.RootVersion ? st.Sequence : 0;
  std::string why;
  if (const auto sig = engine::TSignedManifest::Parse(st.Signature, why); sig && sig->RootVersion == st.RootVersion)
    base = std::max(base, sig->Sequence);
  if (st.RootVersion > 0) base = std::max(base, plan.Root.SequenceFloor);
  if (base >= kMaxSequence)
    throw PublishError("the sequence number is at its maximum (" + std::to_string(kMaxSequence) +
                       ") under root version " + std::to_string(st.RootVersion) +
                       ": no further signature can follow it; publish a new root with a lower floor "
                       "(root new --sequence-floor N) and sign under that");
  return base + 1;
}

// Refuses to sign under an expired root. Expiry is set in whole days of 86400 seconds, so 30 days
// adds 2592000. Each key id signs once, and the limit on signatures is checked after signing.
engine::TSignedManifest MakeSignature(const SigningPlan& plan, std::string_view manifest,
                                      const std::vector<const TSigningKey*>& keys, std::int64_t now,
                                      std::int32_t expiresDays) {
  const engine::TRootDocument& root = plan.Root;
  if (root.Version > 0 && now >= root.Expires)
    throw PublishError("root version " + std::to_string(root.Version) + " expired at " + engine::FormatUtc(root.Expires) +
                       ": agents refuse what is signed under it; publish a new root first");
  engine::TSignedManifest sig;
  sig.Site = plan.State.Site;
  sig.RootVersion = plan.State.RootVersion;
  sig.Sequence = NextSequence(plan);
  sig.Issued = now;
  sig.Expires = now + std::int64_t{expiresDays} * 86400;
  sig.ManifestSize = static_cast<std::int64_t>(manifest.size());
  sig.ManifestHash = engine::TContentHash::Of(manifest);
  std::set<std::string> signedBy;
  const std::string text = sig.SignedText();
  for (const TSigningKey* k : keys)
    if (signedBy.insert(k->Public().Id).second) sig.Signatures.push_back(k->Sign(text));
  if (sig.Signatures.size() > engine::kMaxSignatures)
    throw PublishError("at most " + std::to_string(engine::kMaxSignatures) + " keys sign one publication");
  return sig;
}

// Saves the new sequence and the hashes of both documents before they are served. A run that stops
// afterwards still keeps the next NextSequence above this number, and the next Open can recognise
// the served files.
void BeginSigned(SigningPlan& plan, const std::string& manifest, const engine::TSignedManifest& sig) {
  TPublisherState& st = plan.State;
  st.Sequence = sig.Sequence;
  st.SequenceRoot = sig.RootVersion;
  st.PendingManifest = BindingOf(manifest);
  st.PendingSignature = BindingOf(sig.Document());
  st.Present = true;
  WriteStateFile(st);
}

// Writes the copies first and then the state file without the pending lines, the same order as
// PromotePendingSignature.
void EndSigned(SigningPlan& plan, const std::string& manifest, const engine::TSignedManifest& sig) {
  TPublisherState& st = plan.State;
  const std::string doc = sig.Document();
  WriteStateCopy(st, kManifestName, manifest);
  WriteStateCopy(st, SignatureName(), doc);
  st.Manifest = manifest;
  st.Signature = doc;
  st.PendingManifest.reset();
  st.PendingSignature.reset();
  WriteStateFile(st);
}

// Goes through the union of ids in IdOrder and reports each id as added, removed, or changed
// together with the names of the attributes that differ. For example: "update 10 changed (size,
// url)". A manifest that cannot be parsed gives a single line.
std::vector<std::string> ManifestDifferences(std::string_view before, std::string_view after) {
  Entries a, b;
  std::string why;
  if (!ReadEntries(before, a, why) || !ReadEntries(after, b, why)) return {"a manifest cannot be read (" + why + ")"};
  std::set<std::string, IdOrder> ids;
  for (const auto& [id, attributes] : a) ids.insert(id);
  for (const auto& [id, attributes] : b) ids.insert(id);
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    const auto x = a.find(id), y = b.find(id);
    if (x == a.end()) {
      out.push_back("update " + id + " added");
    } else if (y == b.end()) {
      out.push_back("update " + id + " removed");
    } else if (x->second != y->second) {
      std::set<std::string> names;
      for (const auto& [name, value] : x->second) {
        const auto other = y->second.find(name);
        if (other == y->second.end() || other->second != value) names.insert(name);
      }
      for (const auto& [name, value] : y->second)
        if (!x->second.count(name)) names.insert(name);
      out.push_back("update " + id + " changed (" + Joined({names.begin(), names.end()}, ", ") + ")");
    }
  }
  return out;
}

}  // namespace nxr::tools
