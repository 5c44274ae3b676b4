#pragma once
// How an installation's settings start the signed chain: its own root
// (version 0, TRootDocument.h) from the keys it trusts, the site it pins,
// and whether checks are off.
//
// The keys are those built into the program by its maker (the build option
// NXR_MAKER_ROOT_KEYS, with NXR_MAKER_ROOT_THRESHOLD) and those of the
// registry's UpdateKeys, which add to them. UpdateKeysThreshold sets how
// many of them must sign (default: the maker's threshold, else 1);
// UpdateSite pins the site's name; UpdateChecks "off" turns checking off
// even where keys are built in (logged on every pass).
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine/trust/TRootDocument.h"

namespace nxr::engine {

inline constexpr std::string_view kUpdateKeysThresholdValue = "UpdateKeysThreshold";
inline constexpr std::string_view kUpdateSiteValue = "UpdateSite";
inline constexpr std::string_view kUpdateChecksValue = "UpdateChecks";

struct TTrustSettings {
  std::string Keys;       // UpdateKeys
  std::string Threshold;  // UpdateKeysThreshold
  std::string Site;       // UpdateSite
  std::string Checks;     // UpdateChecks
};

struct TTrustSetup {
  bool Checked = false;      // the site is checked (Initial has keys)
  TRootDocument Initial;     // version 0
  std::string PinnedSite;
  std::string Error;         // a setting that cannot be read: the pass is refused
  std::string Note;          // why the site goes unchecked, for the log
};

// The keys built into this program (empty in a build without them).
const TTrustKeys& MakerRootKeys();
std::size_t MakerRootThreshold();

TTrustSetup SetUpTrust(const TTrustSettings& settings);
// Whether a pass with these settings checks the site, and so needs a trust
// state folder (a setting that cannot be read counts as checking).
bool TrustWanted(const TTrustSettings& settings);

}  // namespace nxr::engine
