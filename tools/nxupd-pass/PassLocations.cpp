/*
 * Turns an upgrades folder into the full set of pass paths in an engine::TLocationInfo, taking the
 * folder either from the client's registry values or from the caller. Both entry points go through
 * SetFolders, which adds a trailing delimiter, derives and creates the parts folder and names the
 * three state files under the upgrades folder; trust settings are read afterwards.
 */
#include "tools/nxupd-pass/PassLocations.h"

#include "agent/engine/RegistrySettings.h"
#include "agent/engine/base/TextUtil.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/Registry.h"

namespace nxr::tools {
namespace {

constexpr std::string_view kIniFileValue = "IniFile";

std::string WithDelimiter(std::string folder) {
  // Either delimiter counts as a trailing one, so "/srv/upd/" stays as it is while "/srv/upd" gets
  // platform::kPathDelimiter; an empty folder stays empty.
  if (!folder.empty() && folder.back() != platform::kPathDelimiter && folder.back() != '/')
    folder += platform::kPathDelimiter;
  return folder;
}

void SetFolders(engine::TLocationInfo& out, const std::string& upgrades,
                const std::optional<std::string>& partsFolder) {
  out.UpgradesFolder = WithDelimiter(upgrades);
  // Without a given parts folder, "/srv/upd" yields "/srv/upd/InParts/" where the delimiter is
  // '/'.
  out.PartsFolder = partsFolder ? WithDelimiter(*partsFolder)
                                : out.UpgradesFolder + "InParts" + platform::kPathDelimiter;
  // A failure shows later, when the first part cannot be written.
  platform::CreateDirectories(out.PartsFolder);
  out.DbStateFile = out.UpgradesFolder + "dbstate.xml";
  out.DownloadStateFile = out.UpgradesFolder + "downloadstate.log";
  out.UpgradeCommandFile = out.UpgradesFolder + "upgradecomm.log";
}

}  // namespace

bool BuildLocationsFromRegistry(engine::TLocationInfo& out,
                                const std::optional<std::string>& partsFolder) {
  const auto upgrades = platform::ReadRegistryString(engine::kClientRegistryKey,
                                                     engine::kUpgradesFolderValue);
  // A value of blanks only counts as missing, and out is left untouched on this return.
  if (!upgrades || engine::TrimBlanks(*upgrades).empty()) return false;
  SetFolders(out, *upgrades, partsFolder);
  const auto ini = platform::ReadRegistryString(engine::kClientRegistryKey, kIniFileValue);
  if (!ini || engine::TrimBlanks(*ini).empty()) return false;
  out.IniFile = *ini;
  engine::ReadTrustSettings(out);
  return true;
}

engine::TLocationInfo LocationsForFolders(const std::string& upgradesFolder,
                                          const std::optional<std::string>& partsFolder) {
  engine::TLocationInfo out;
  SetFolders(out, upgradesFolder, partsFolder);
  // A pass over other folders is still this installation's: its trust
  // settings come along, so that a signed site is checked as the agent would.
  engine::ReadTrustSettings(out);
  return out;
}

}  // namespace nxr::tools
