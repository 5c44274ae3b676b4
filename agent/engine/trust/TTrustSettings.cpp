/*
 * Builds the initial trust setup from the registry settings. The maker's built-in keys are parsed
 * once and the configured keys are added to them. The threshold and pinned site are then read,
 * giving a version 0 root for TTrustChain::Begin. TrustWanted answers, without parsing the keys,
 * whether checking will be attempted.
 */
#include "agent/engine/trust/TTrustSettings.h"

#include "agent/engine/base/TextUtil.h"

#ifndef NXR_MAKER_ROOT_KEYS
// Without the build options there are no built-in keys, and the default threshold is 1.
#define NXR_MAKER_ROOT_KEYS ""
#endif
#ifndef NXR_MAKER_ROOT_THRESHOLD
#define NXR_MAKER_ROOT_THRESHOLD 1
#endif

namespace nxr::engine {

const TTrustKeys& MakerRootKeys() {
  static const TTrustKeys keys = [] {
    TTrustKeys k;
    std::string why;
    // The build checks the option's keys; a list that does not read would
    // leave the maker's installations unchecked, so it stops the program.
    if (!k.Parse(NXR_MAKER_ROOT_KEYS, why)) throw std::logic_error("built-in root keys: " + why);
    return k;
  }();
  return keys;
}

std::size_t MakerRootThreshold() { return NXR_MAKER_ROOT_THRESHOLD; }

namespace {

bool ChecksOff(std::string_view text) { return EqualsNoCase(TrimBlanks(text), "off"); }

}  // namespace

bool TrustWanted(const TTrustSettings& s) {
  // Non-blank UpdateKeys count as wanted even when they would not parse, so a pass that SetUpTrust
  // then refuses still gets its state folder.
  if (ChecksOff(s.Checks)) return false;
  return !MakerRootKeys().Empty() || !TrimBlanks(s.Keys).empty();
}

TTrustSetup SetUpTrust(const TTrustSettings& s) {
  TTrustSetup setup;
  // "off" overrides both built-in and configured keys and leaves Checked false.
  if (ChecksOff(s.Checks)) {
    setup.Note = "the update site is not checked: UpdateChecks is \"off\"";
    return setup;
  }
  TTrustKeys keys = MakerRootKeys();
  TTrustKeys configured;
  std::string why;
  if (!configured.Parse(s.Keys, why)) {
    setup.Error = "the setting UpdateKeys cannot be read: " + why;
    return setup;
  }
  // Add drops keys already built in, so a configured copy of a maker key does not raise the count
  // that Begin compares the threshold with.
  for (const TTrustKey& k : configured.Keys()) keys.Add(k);
  if (keys.Empty()) {
    setup.Note = "the update site is not checked: no UpdateKeys are configured";
    return setup;
  }
  // UpdateKeysThreshold, when given, replaces this default. Whether it exceeds the key count is
  // checked later, in TTrustChain::Begin.
  std::size_t threshold = MakerRootKeys().Empty() ? 1 : MakerRootThreshold();
  if (!TrimBlanks(s.Threshold).empty()) {
    const auto t = ParseThreshold(s.Threshold);
    if (!t) {
      setup.Error = "the setting UpdateKeysThreshold is not a number from 1 to " + std::to_string(kMaxRoleKeys);
      return setup;
    }
    threshold = *t;
  }
  const std::string_view site = TrimBlanks(s.Site);
  if (!site.empty() && !IsSiteName(site)) {
    setup.Error = "the setting UpdateSite is not a site name (letters, digits, '.', '_', '-')";
    return setup;
  }
  setup.Checked = true;
  setup.Initial = TRootDocument::FromKeys(keys, threshold);
  setup.PinnedSite = std::string(site);
  return setup;
}

}  // namespace nxr::engine
