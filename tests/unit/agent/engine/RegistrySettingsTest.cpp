// The agent's registry settings and the manifest's address.
#include <gtest/gtest.h>

#include <string>

#include "agent/engine/RegistrySettings.h"
#include "tests/support/Env.h"
#include "tests/unit/agent/engine/EngineTestUtil.h"

namespace nxr::engine {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;

TEST(ManifestUrl, HostFromSettingWithDefault) {
  EXPECT_EQ(ManifestUrlFor(std::nullopt), "http://update.nexarel.ru/upload/update/xml/cvupd_2025.xml");
  EXPECT_EQ(ManifestUrlFor(std::string("  ")), ManifestUrlFor(std::nullopt));
  EXPECT_EQ(ManifestUrlFor(std::string("127.0.0.1:8000")),
            "http://127.0.0.1:8000/upload/update/xml/cvupd_2025.xml");
  EXPECT_EQ(ManifestUrlFor(std::string("http://mirror.local/")),
            "http://mirror.local/upload/update/xml/cvupd_2025.xml");
}

#ifndef _WIN32  // the registry file of Linux; Windows reads the real registry
TEST(Registry, ControlFilePathAndManifestAddressReadAfresh) {
  TempDir dir;
  const std::string reg = dir.Folder() + "registry.ini";
  const char* old = std::getenv("NXR_REGISTRY_FILE");
  const std::string saved = old ? old : "";
  ::setenv("NXR_REGISTRY_FILE", reg.c_str(), 1);
  test::WriteAll(reg, "[SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client]\nUpgradesFolder=/srv/upg\nUpdateServer=127.0.0.1:8000\n");
  // The control file path is UpgradesFolder with "/downloadcomm.log" appended.
  EXPECT_EQ(GetControlFilePath(), "/srv/upg/downloadcomm.log");
  EXPECT_EQ(UpdateManifestUrls(),
            std::vector<std::string>{"http://127.0.0.1:8000/upload/update/xml/cvupd_2025.xml"});
  // The file is rewritten and read again: both values follow the new contents. An empty folder
  // gives an empty path, and a missing UpdateServer falls back to the default address.
  test::WriteAll(reg, "[SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client]\nUpgradesFolder=\n");
  EXPECT_EQ(GetControlFilePath(), "");
  EXPECT_EQ(UpdateManifestUrls(), std::vector<std::string>{ManifestUrlFor(std::nullopt)});
  if (old) ::setenv("NXR_REGISTRY_FILE", saved.c_str(), 1); else ::unsetenv("NXR_REGISTRY_FILE");
}

#endif

}  // namespace
}  // namespace nxr::engine
