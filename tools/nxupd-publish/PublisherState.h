#pragma once
// The publisher's own record of a signed site, kept outside the folder it
// serves: whoever can write the served folder must not get their entries
// signed, nor set the sequence number the next signature continues from.
//
// The state folder (--state-dir; default DefaultStateFolder) is its
// owner's alone and holds, in the served documents' own names:
//
//   state                        nxupd-publish-state 1
//                                site <name>              the site's name, in every signature
//                                root <N>                 the root version signatures are made under
//                                sequence <n>             the highest sequence signed (or about to be) ...
//                                sequence-root <v>        ... under this root version
//                                [pending-manifest <size> <hash>     a publication under way: the
//                                 pending-signature <size> <hash>]   documents it is serving]
//   cvupd_2025.xml               the manifest last signed
//   cvupd_2025.xml.sig           the signature document last written
//   cvupd_2025.xml.<v>.root      the root documents published, v = 1..N (N+1: one
//                                being published)
//
// Before signing, the served folder must be what the state says the
// publisher served: the manifest and signature document byte for byte
// (or those of a publication the state records as under way, which a crash
// may have left half recorded), and the root documents. Any difference
// refuses the signing and is named. --adopt takes over a served site the
// state knows nothing of (or one that differs) after checking it as an
// agent with the given keys would (VerifySite).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/trust/TBinding.h"
#include "agent/engine/trust/TRootDocument.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "agent/engine/trust/TTrustKeys.h"

namespace nxr::tools {

class TSigningKey;

// The site's name when none is given and no state names one.
inline constexpr const char* kDefaultSiteName = "updates";

// Where the state of the site named `site` is kept by default:
// $XDG_STATE_HOME/nxupd-publish/<site>/ (else ~/.local/state/...; Windows:
// %LOCALAPPDATA%\nxupd-publish\<site>\). nullopt with why when the system
// cannot tell.
std::optional<std::string> DefaultStateFolder(const std::string& site, std::string& why);

// "cvupd_2025.xml.<version>.root": the name of a root document, served and
// in the state.
std::string RootFileName(std::uint64_t version);

// The served documents of a site under its --out folder.
struct ServedPaths {
  explicit ServedPaths(const std::string& outDir);
  std::string Folder;     // of the manifest, with a trailing delimiter
  std::string Manifest;
  std::string Signature;
  std::string Root(std::uint64_t version) const;
};

struct TPublisherState {
  std::string Folder;  // with a trailing delimiter
  bool Present = false;
  std::string Site;
  std::uint64_t RootVersion = 0;
  std::uint64_t Sequence = 0;
  std::uint64_t SequenceRoot = 0;
  std::string Manifest;   // empty: none signed yet
  std::string Signature;  // empty: none written yet
  std::vector<std::string> Roots;  // Roots[v - 1]: root document v
  std::optional<std::string> PendingRoot;  // version RootVersion + 1
  std::optional<engine::TBinding> PendingManifest;
  std::optional<engine::TBinding> PendingSignature;

  // The root signatures are made under (version 0: no document, no keys
  // known here).
  engine::TRootDocument CurrentRoot() const;
  // The last sequence number signed, whatever the root.
  std::uint64_t LastSequence() const;
};

// Reads the state in folder (Present false when it holds no state file).
// PublishError when the folder is open to others or the state is damaged.
TPublisherState LoadState(const std::string& folder);
// Makes the state folder (its parents as needed), its owner's alone.
void MakeStateFolder(const std::string& folder);
// Replaces the state file, or one of the documents kept beside it.
void WriteStateFile(const TPublisherState& state);
void WriteStateCopy(const TPublisherState& state, const std::string& name, std::string_view bytes);

// What a signing command works with.
struct StateOptions {
  std::string OutDir;
  std::string StateDir;  // required (the tool fills in DefaultStateFolder)
  std::string SiteName;  // --site-name: empty takes the state's, else kDefaultSiteName
  bool Adopt = false;
  engine::TTrustKeys Keys;  // --key: the agents' configured keys (root version 0)
  std::size_t KeysThreshold = 1;
};

struct SigningPlan {
  TPublisherState State;
  engine::TRootDocument Root;              // the current root
  std::optional<std::string> ServedManifest;  // the served manifest, checked
  std::vector<std::string> Notes;          // for stderr, one line each
};

// Opens the state for signing: checks the served folder against it and
// refuses (PublishError naming every difference) when they differ, or
// takes the served site over with Adopt. A state that is missing is started
// when the served folder holds no site yet (the folder is made now).
SigningPlan OpenForSigning(const StateOptions& options, std::int64_t now);
// The same for publishing a root: no signature is made.
SigningPlan OpenForRoot(const StateOptions& options, const std::string& rootSite, std::int64_t now);

// Refuses keys that may not sign under the plan's root, or too few of them.
void CheckSigningKeys(const SigningPlan& plan, const std::vector<const TSigningKey*>& keys);
// The sequence number of the next signature (PublishError at the maximum).
std::uint64_t NextSequence(const SigningPlan& plan);
// Makes the signature document over manifest under the plan's root.
engine::TSignedManifest MakeSignature(const SigningPlan& plan, std::string_view manifest,
                                      const std::vector<const TSigningKey*>& keys, std::int64_t now,
                                      std::int32_t expiresDays);

// Records a publication about to be served (its sequence reserved, its
// documents as pending), then, once served, as the last one signed.
void BeginSigned(SigningPlan& plan, const std::string& manifest, const engine::TSignedManifest& sig);
void EndSigned(SigningPlan& plan, const std::string& manifest, const engine::TSignedManifest& sig);

// The differences between two manifests, by update id ("update 17 added",
// "update 5 changed (md5, filehash)", "update 3 removed"); empty when their
// entries are the same.
std::vector<std::string> ManifestDifferences(std::string_view before, std::string_view after);

}  // namespace nxr::tools
