#pragma once
// Checks a whole update site the way an agent with trusted keys checks what
// it fetches: the signature document against the keys, the manifest against
// the signature, each update's parts list and file against the manifest and
// each part document against its parts list; also the MD5 digests that
// agents without keys rely on. Nothing is read beyond its bound size.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/TTrustKeys.h"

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
  int Updates = 0;
  int Parts = 0;
  std::int64_t Bytes = 0;  // of the update files checked
};

// manifestUrl: where the agents fetch the manifest; now: seconds since 1970 UTC.
SiteReport VerifySite(const engine::TTrustKeys& keys, const std::string& manifestUrl, const SiteFetch& fetch,
                      std::int64_t now);

// Fetches from a published folder tree: an address's path is looked for
// under root, then with its leading folders taken off one by one (so the
// host and any prefix of the site's base address do not matter). Only
// regular files under root are read.
SiteFetch FolderFetch(const std::string& root);
// Fetches over HTTP(S) with the platform's client.
SiteFetch HttpFetch();

}  // namespace nxr::tools
