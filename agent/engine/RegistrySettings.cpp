/*
 * Reads the agent's registry values on every call and turns them into the manifest's address, the
 * Trust fields of a TLocationInfo and the control file's path.
 */
#include "agent/engine/RegistrySettings.h"

#include "agent/engine/TLocationInfo.h"
#include "agent/engine/base/TextUtil.h"
#include "agent/engine/trust/TTrustSettings.h"
#include "platform/Folders.h"
#include "platform/Registry.h"

namespace nxr::engine {

std::string ManifestUrlFor(std::optional<std::string> setting) {
  std::string server(TrimBlanks(setting.value_or(std::string())));
  if (server.empty()) server = std::string(kDefaultUpdateServer);
  if (server.find("://") == std::string::npos) server = "http://" + server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server + std::string(kManifestPath);
}

std::vector<std::string> UpdateManifestUrls() {
  return {ManifestUrlFor(platform::ReadRegistryString(kClientRegistryKey, kUpdateServerValue))};
}

void ReadTrustSettings(TLocationInfo& out) {
  auto value = [](std::string_view name) {
    // A missing value reads as an empty string, so each Trust field is assigned even when its
    // value is absent.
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
  // A folder that already ends in either delimiter is kept as it is; otherwise the native
  // delimiter goes before "downloadcomm.log".
  if (path.back() != platform::kPathDelimiter && path.back() != '/') path += platform::kPathDelimiter;
  return path + "downloadcomm.log";
}

}  // namespace nxr::engine
