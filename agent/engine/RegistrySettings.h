#pragma once
// The agent's registry key and its values, read afresh each time they are
// asked for, and the manifest's address on the update server.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nxr::engine {

struct TLocationInfo;

// Registry key of the agent (read only) and its values.
inline constexpr std::string_view kClientRegistryKey = "SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client";
inline constexpr std::string_view kUpgradesFolderValue = "UpgradesFolder";
// Optional: the update server as "host", "host:port" or "http://host[:port]".
inline constexpr std::string_view kUpdateServerValue = "UpdateServer";
// The public keys that sign the update site (TTrustKeys.h); absent or
// empty: the site goes unchecked.
inline constexpr std::string_view kUpdateKeysValue = "UpdateKeys";
// A CA file (PEM) that https fetches trust besides the system's store
// (Linux; Windows uses its system store).
inline constexpr std::string_view kUpdateCaFileValue = "UpdateCaFile";

// Path of the manifest on the update server.
inline constexpr std::string_view kManifestPath = "/upload/update/xml/cvupd_2025.xml";
// The update server when the setting is absent or empty.
inline constexpr std::string_view kDefaultUpdateServer = "http://update.nexarel.ru";

// The manifest address on the server a setting names; the default server
// when the setting is absent or blank.
std::string ManifestUrlFor(std::optional<std::string> updateServerSetting);
// The ordered list of manifest addresses (one entry), built from the
// registry value UpdateServer each time it is asked for.
std::vector<std::string> UpdateManifestUrls();
// The registry's settings of signed updates (UpdateKeys, UpdateKeysThreshold,
// UpdateSite, UpdateChecks, UpdateCaFile) into the Trust* fields of out.
void ReadTrustSettings(TLocationInfo& out);
// UpgradesFolder read afresh from the registry, with a path delimiter, plus
// "downloadcomm.log"; empty when the key or value is missing or empty.
std::string GetControlFilePath();

}  // namespace nxr::engine
