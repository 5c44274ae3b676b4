#pragma once
// The seven paths of an update pass (and what signed updates need besides), built by the worker from the registry
// and copied by value into each downloader before a pass. Native strings;
// the two folders end with the path delimiter.
#include <string>

#include "agent/engine/trust/TTrustSettings.h"

namespace nxr::engine {

struct TLocationInfo {
  std::string UpgradesFolder;      // assembled updates and the agent's state files
  std::string PartsFolder;         // "InParts": parts lists, part documents, their checksum files
  std::string DbStateFile;         // UpgradesFolder + "dbstate.xml"
  std::string DownloadStateFile;   // UpgradesFolder + "downloadstate.log"
  std::string IniFile;             // the settings file
  std::string UpgradeCommandFile;  // UpgradesFolder + "upgradecomm.log"
  std::string LogFile;             // the program's path with ".log"
  // Signed updates (TTrustChain.h, TTrustSettings.h): the registry's
  // UpdateKeys, UpdateKeysThreshold, UpdateSite and UpdateChecks, and the
  // trust state file, in a folder only the agent writes (empty: there is
  // none).
  std::string TrustKeys;
  std::string TrustThreshold;
  std::string TrustSite;
  std::string TrustChecks;
  std::string TrustStateFile;
  // https on Linux: a CA file trusted besides the system's store (the
  // registry's UpdateCaFile); empty: the system's store alone.
  std::string TrustCaFile;

  TTrustSettings TrustSettings() const { return {TrustKeys, TrustThreshold, TrustSite, TrustChecks}; }
};

}  // namespace nxr::engine
