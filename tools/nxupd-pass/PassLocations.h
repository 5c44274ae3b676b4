#pragma once
// The paths of an update pass for nxupd-pass: from the installation's
// registry values, as the agent's worker builds them in its service shape
// (parts in UpgradesFolder + "InParts"), or from folders given on the command
// line. A deliberately small reader: only the values a pass needs.
#include <optional>
#include <string>

#include "agent/engine/TLocationInfo.h"

namespace nxr::tools {

// Fills the paths from the registry key of the client installation.
// UpgradesFolder, PartsFolder and the three state files are set before
// IniFile is read, so they are there even when false comes back for a
// missing IniFile. False when the key, UpgradesFolder or IniFile is missing
// or empty. partsFolder, when given, replaces the InParts rule. The parts
// folder is created.
bool BuildLocationsFromRegistry(engine::TLocationInfo& out,
                                const std::optional<std::string>& partsFolder);

// The same paths for an upgrades folder given directly (no settings file).
engine::TLocationInfo LocationsForFolders(const std::string& upgradesFolder,
                                          const std::optional<std::string>& partsFolder);

}  // namespace nxr::tools
