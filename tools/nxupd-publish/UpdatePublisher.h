#pragma once
// The maker's side of the update documents: turns an update file into the
// manifest entry, the parts list and the part documents that the agent's
// engine reads, in a folder tree that any static HTTP server can serve:
//
//   <out>/upload/update/xml/cvupd_2025.xml            the manifest
//   <out>/<parts-dir>/<id>/upd_<id>.xml               the parts list
//   <out>/<parts-dir>/<id>/upd_<id>_g<g>_<nnnnn>.xml  the part documents of generation g
//   <out>/upload/update/xml/cvupd_2025.xml.sig        the signature document, when signed
//
// Every entry carries the bindings of the signed chain (TSignedManifest.h):
// the manifest's entry binds the parts list and the update file, the parts
// list binds each part document. Signing (SignKeyFile) then writes the
// signature document over the manifest, with the sequence number the
// publisher's state (PublisherState.h) last signed increased by one, for
// the state's site and under its current root. Before anything is written
// the served folder is checked against that state: only what the publisher
// itself served is signed again. A signed site is only published to signed
// again, and is only signed when every entry of its manifest carries its
// bindings.
//
// Part documents are written in the engine's canonical form (UpdXml.h), so
// the digest in the parts list is the digest of the file the engine stores.
//
// Publishing an id again never changes a file an agent may be fetching: the
// parts go out as a new generation under new names, then the parts list and
// then the manifest are each replaced as a whole, and only then are the part
// documents of earlier generations removed.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/engine/trust/TTrustKeys.h"
#include "tools/nxupd-publish/Passphrase.h"

namespace nxr::tools {

struct PublishError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PublishOptions {
  std::string OutDir;                              // root of the served tree
  std::string BaseUrl;                             // "http://host[:port][/prefix]"
  std::string PartsDir = "upload/update/parts";    // under OutDir and BaseUrl, "/"-separated
  std::string FilesDir = "upload/update/files";    // address path of the `file` attribute
  std::string InputFile;                           // the update file
  std::string Name;                                // published file name; default: the input's name;
                                                   // no other entry of the manifest may use it
  std::int32_t Id = -1;
  std::string Date;                                // exactly "dd.mm.yyyy", a real date; default: today
  std::string Descr;                               // UTF-8
  std::string Access;
  std::int32_t UpdVer = 2;                         // 1: one base64 text over all parts
  std::int64_t PartSize = 1 << 20;                 // bytes of the update per part
  std::int32_t State = 0;                          // not 0: withheld
  std::string SignKeyFile;                         // signing key file (SigningKey.h); empty: unsigned
  std::vector<std::string> SignKeyFiles;           // more of them (a root that needs several signatures)
  PassphraseSource Passphrase;                     // for encrypted key files
  std::int32_t ExpiresDays = 30;                   // the signature's lifetime, 1..3650 days
  // Signing only (PublisherState.h): the publisher's state folder (required
  // to sign), the site's name (empty: the state's; a new state: "updates"),
  // and taking over a served site the state does not know, checked with
  // the agents' configured keys.
  std::string StateDir;
  std::string SiteName;
  bool Adopt = false;
  engine::TTrustKeys Keys;
  std::size_t KeysThreshold = 1;
  // Called after each part with the bytes of the update done and the total.
  std::function<void(std::int64_t done, std::int64_t total)> Progress;
};

struct PublishResult {
  std::string ManifestPath;
  std::string PartsListPath;
  std::string Md5;        // of the update file
  std::int64_t Size = 0;  // of the update file
  int PartCount = 0;
  std::string SignaturePath;   // empty when not signed
  std::uint64_t Sequence = 0;  // of the signature written
  std::string Expires;         // of the signature written, yyyy-mm-ddThh:mm:ssZ
  std::string Site;            // of the signature written
  std::uint64_t RootVersion = 0;
  std::vector<std::string> Notes;  // for stderr, one line each (what was assumed or taken over)
};

// Checks the options (PublishError with a one-line reason), writes the parts
// and the parts list, then adds the entry to the manifest (replacing an entry
// with the same id, keeping all others; a new manifest when none exists), then
// removes the id's part documents of earlier generations. The manifest is
// always written back in UTF-8, a windows-1251 one converted.
PublishResult PublishUpdate(const PublishOptions& options);

// Renews the signature of a signed site (a timer's job): the manifest the
// publisher last signed, unchanged, signed again with the next sequence
// number and new issue and expiry times, after the same check of the served
// folder against the state. Only the signature document is written.
struct ResignOptions {
  std::string OutDir;
  std::vector<std::string> SignKeyFiles;
  PassphraseSource Passphrase;
  std::int32_t ExpiresDays = 30;
  std::string StateDir;
  std::string SiteName;
  bool Adopt = false;
  engine::TTrustKeys Keys;
  std::size_t KeysThreshold = 1;
};
PublishResult Resign(const ResignOptions& options);

// Most bytes of the update per part: its part document (4/3 of it in base64
// and a few dozen bytes around) stays under the agent's limit for one part
// document, engine::kMaxXmlDocumentBytes.
inline constexpr std::int64_t kMaxPartSize = 8ll << 20;

}  // namespace nxr::tools
