#pragma once
// A registry file and a settings file in a temporary folder, for tests of
// the agent's shell.
#include <string>

#include "support/Env.h"
#include "support/TempDir.h"

namespace nxr::test {

class AgentInstallation {
 public:
  AgentInstallation() : registry_("NXR_REGISTRY_FILE", dir_ / "registry.ini") {}

  // Writes the client key with the given values; an empty text leaves a value out.
  void SetRegistry(const std::string& upgrades, const std::string& ini, const std::string& install = {}) {
    std::string text = "[SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client]\n";
    if (!upgrades.empty()) text += "UpgradesFolder=" + upgrades + "\n";
    if (!ini.empty()) text += "IniFile=" + ini + "\n";
    if (!install.empty()) text += "Install Path=" + install + "\n";
    dir_.Write("registry.ini", text);
  }
  // A complete installation: upgrades folder, settings file with the given text.
  void Complete(const std::string& settings) {
    dir_.MakeDir("upgrades");
    dir_.Write("settings.ini", settings);
    SetRegistry(Upgrades(), IniFile());
  }
  std::string Upgrades() const { return dir_ / "upgrades"; }
  std::string IniFile() const { return dir_ / "settings.ini"; }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv registry_;
};

}  // namespace nxr::test
