#pragma once
// The seven paths of an update pass, built by the worker from the registry
// and copied by value into each downloader before a pass. Native strings;
// the two folders end with the path delimiter.
#include <string>

namespace nxr::engine {

struct TLocationInfo {
  std::string UpgradesFolder;      // assembled updates and the agent's state files
  std::string PartsFolder;         // "InParts": parts lists, part documents, their checksum files
  std::string DbStateFile;         // UpgradesFolder + "dbstate.xml"
  std::string DownloadStateFile;   // UpgradesFolder + "downloadstate.log"
  std::string IniFile;             // the settings file
  std::string UpgradeCommandFile;  // UpgradesFolder + "upgradecomm.log"
  std::string LogFile;             // the program's path with ".log"
};

}  // namespace nxr::engine
