#pragma once
// Checks a whole update site the way an agent with trusted keys checks what
// it fetches: the signature document against the keys, the manifest against
// the signature, each update's parts list and file against the manifest and
// each part document against its parts list; also the MD5 digests that
// agents without keys rely on. The documents are fetched by the agents' own
// walk (agent/engine/pass/TSiteWalk.h): the same steps, nothing read beyond
// the limit an agent keeps to (the bound size, and never more than an agent
// takes of such a document at all).
//
// The manifest and the parts lists are read by the agents' own readers
// (agent/engine/site/SiteReader.h): the entries checked are exactly those an
// agent with default settings fetches (state 0, an inparts address, any
// element name in the list), an entry whose value does not convert refuses
// the site (agents read no entry after it), and the file is made from the
// parts in the agents' order and base64 mode (SiteFormat.h). Local names an
// agent refuses (LocalNames.h) refuse the site too.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/trust/TTrustKeys.h"
#include "agent/engine/trust/TTrustSettings.h"
#include "agent/engine/trust/TTrustState.h"

namespace nxr::tools {

// Fetches one address, at most maxBytes of it; nullopt with why when it
// cannot (or when there is more).
using SiteFetch =
    std::function<std::optional<std::string>(const std::string& url, std::uint64_t maxBytes, std::string& why)>;

struct SiteReport {
  bool Trusted = false;
  std::vector<std::string> Problems;  // one line each
  std::uint64_t Sequence = 0;
  std::string Expires;
  std::uint64_t RootVersion = 0;  // the root the signature was checked under
  std::string Site;
  int Updates = 0;
  int Parts = 0;
  std::int64_t Bytes = 0;  // of the update files checked
  // Each update file checked, in manifest order.
  struct Update {
    std::int32_t Id = 0;
    std::int64_t Size = 0;
    std::string Hash;  // TContentHash of the file the parts make
  };
  std::vector<Update> Checked;
};

// manifestUrl: where the agents fetch the manifest; now: seconds since 1970
// UTC. trust: the root an agent starts from (its keys, threshold and pinned
// site); state: what that agent accepted before (default: nothing yet). The
// root documents the signature needs are walked as an agent walks them.
SiteReport VerifySite(const engine::TTrustSetup& trust, const std::string& manifestUrl, const SiteFetch& fetch,
                      std::int64_t now, const engine::TTrustState& state = {});

// Fetches from a published folder tree: an address's path is looked for
// under root, then with its leading folders taken off one by one (so the
// host and any prefix of the site's base address do not matter). Only
// regular files under root are read.
SiteFetch FolderFetch(const std::string& root);
// Fetches over HTTP(S) with the platform's client.
SiteFetch HttpFetch();

}  // namespace nxr::tools
