// The helpers of Common.h that read the registry. Kept apart so that code
// which needs none of them links without the registry seam.
#include "agent/engine/Common.h"
#include "agent/engine/TextUtil.h"
#include "platform/Folders.h"
#include "platform/Registry.h"

namespace nxr::engine {

std::vector<std::string> UpdateManifestUrls() {
  return {ManifestUrlFor(platform::ReadRegistryString(kClientRegistryKey, kUpdateServerValue))};
}

std::string GetControlFilePath() {
  auto folder = platform::ReadRegistryString(kClientRegistryKey, kUpgradesFolderValue);
  if (!folder || TrimBlanks(*folder).empty()) return {};
  std::string path = *folder;
  if (path.back() != platform::kPathDelimiter && path.back() != '/') path += platform::kPathDelimiter;
  return path + "downloadcomm.log";
}

}  // namespace nxr::engine
