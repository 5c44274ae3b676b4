// The helpers of Common.h that read the registry. Kept apart so that code
// which needs none of them links without the registry seam.
#include "agent/engine/Common.h"
#include "agent/engine/TLocationInfo.h"
#include "agent/engine/TextUtil.h"
#include "platform/Folders.h"
#include "platform/Registry.h"

namespace nxr::engine {

std::vector<std::string> UpdateManifestUrls() {
  return {ManifestUrlFor(platform::ReadRegistryString(kClientRegistryKey, kUpdateServerValue))};
}

void ReadTrustSettings(TLocationInfo& out) {
  auto value = [](std::string_view name) {
    return platform::ReadRegistryString(kClientRegistryKey, name).value_or(std::string());
  };
  out.TrustKeys = value(kUpdateKeysValue);
  out.TrustThreshold = value(kUpdateKeysThresholdValue);
  out.TrustSite = value(kUpdateSiteValue);
  out.TrustChecks = value(kUpdateChecksValue);
  out.TrustCaFile = value(kUpdateCaFileValue);
}

std::string GetControlFilePath() {
  auto folder = platform::ReadRegistryString(kClientRegistryKey, kUpgradesFolderValue);
  if (!folder || TrimBlanks(*folder).empty()) return {};
  std::string path = *folder;
  if (path.back() != platform::kPathDelimiter && path.back() != '/') path += platform::kPathDelimiter;
  return path + "downloadcomm.log";
}

}  // namespace nxr::engine
