#pragma once
// Root documents (agent/engine/trust/TRootDocument.h) as the publisher makes
// them: written unsigned by `root new`, signed by each holder of a root key
// with `root sign` (the document may travel between machines, so that root
// keys stay offline), then checked exactly as agents check it and served
// beside the manifest with `root publish`. The next signature of the site
// (publish --sign, resign) is made under the new root by its signing keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/trust/TRootDocument.h"
#include "agent/engine/trust/TTrustKeys.h"
#include "tools/nxupd-publish/Passphrase.h"
#include "tools/nxupd-publish/PublisherState.h"

namespace nxr::tools {

// Adds the public keys of text: a key in base64, or a file holding keys
// (as keygen prints them, or an UpdateKeys list). False with why otherwise.
bool AddPublicKeys(const std::string& text, engine::TTrustKeys& keys, std::string& why);

// A root document, signed or not yet (Parse of TRootDocument takes signed
// ones only); nullopt with why when it is not one.
std::optional<engine::TRootDocument> ParseRootDraft(std::string_view bytes, std::string& why);

struct RootNewOptions {
  std::string StateDir;  // required (the tool fills in the default)
  std::string SiteName;  // empty: the state's
  engine::TTrustKeys RootKeys;
  std::size_t RootThreshold = 0;
  engine::TTrustKeys SigningKeys;
  std::size_t SigningThreshold = 0;
  std::int32_t ExpiresDays = 365;
  std::optional<std::uint64_t> SequenceFloor;  // default: the last sequence the state signed
  std::string OutFile;
};

struct RootResult {
  engine::TRootDocument Root;
  std::string Path;
  std::vector<std::string> Lines;  // what was done, for stderr
};

// Writes the unsigned root document of the version after the state's
// current one into OutFile (which must not exist). PublishError otherwise.
RootResult NewRoot(const RootNewOptions& options, std::int64_t now);

struct RootSignOptions {
  std::string File;
  std::vector<std::string> KeyFiles;
  PassphraseSource Passphrase;
  // The root before this one, when known: from a state folder, or a root
  // document file. Without it a key that is not among the document's own
  // root keys is refused (version 1: taken, noted: the previous root is
  // the agents' configured keys, which are not known here).
  std::string StateDir;
  std::string PreviousFile;
};

// Adds each key's signature to the document File. PublishError for a key
// that is a root key of neither root, or one that signed it already.
RootResult SignRoot(const RootSignOptions& options);

struct RootPublishOptions {
  std::string File;
  StateOptions State;  // OutDir, StateDir, and Keys/KeysThreshold: root version 0
};

// Checks File as agents check a root that follows the state's current one
// (version 1: the agents' configured keys, State.Keys), then serves it
// beside the manifest and records it in the state.
RootResult PublishRoot(const RootPublishOptions& options, std::int64_t now);

}  // namespace nxr::tools
