/*
 * Tests ReadRegistryString, which looks up a key path and a value name in an INI file named by
 * NXR_REGISTRY_FILE. The fixture points that variable at a file in a fresh test folder and removes
 * it afterwards, so an unwritten file reads as missing. The cases cover letter case, quoting, and
 * matching of whole section names.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "TestFolder.h"

namespace nxr::platform {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("NXR_REGISTRY_FILE", (dir_ / "registry.ini").c_str(), 1); }
  void TearDown() override { ::unsetenv("NXR_REGISTRY_FILE"); }
  test::TestFolder dir_;
};

TEST_F(RegistryTest, FindsValuesWhateverTheLetterCase) {
  // The file mixes LF and CRLF lines and puts spaces around '=' and quotes around values, all of
  // which the reader must remove.
  test::TestFolder::Write(dir_ / "registry.ini",
                          "\xEF\xBB\xBF; machine settings\n"
                          "[SOFTWARE\\Nexarel\\ИСС КОРВИНА]\n"
                          "Data = /srv/nx/data/ \n"
                          "Users=\"/srv/nx/users/\"\n"
                          "ini='/etc/nexarel/Lexorium.ini'\r\n"
                          "\n"
                          "[software\\nexarel\\исс корвина\\client]\r\n"
                          "Install Path = /opt/corvina\r\n"
                          "UpgradesFolder=/var/lib/corvina/upgrades\r\n");
  struct Case {
    const char* key;
    const char* value;
    std::optional<std::string> expected;
  } cases[] = {
      {"SOFTWARE\\Nexarel\\ИСС КОРВИНА", "Data", "/srv/nx/data/"},
      {"software\\NEXAREL\\Исс Корвина", "DATA", "/srv/nx/data/"},
      {"SOFTWARE\\Nexarel\\ИСС КОРВИНА", "Users", "/srv/nx/users/"},
      {"SOFTWARE\\Nexarel\\ИСС КОРВИНА", "INI", "/etc/nexarel/Lexorium.ini"},
      {"SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client", "Install Path", "/opt/corvina"},
      {"SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client", "install path", "/opt/corvina"},
      {"SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client", "UpgradesFolder", "/var/lib/corvina/upgrades"},
      {"SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client", "IniFile", std::nullopt},
      {"SOFTWARE\\Nexarel\\ИСС КОРВИНА", "Install Path", std::nullopt},
      {"SOFTWARE\\Nexarel", "Data", std::nullopt},
      {"SOFTWARE\\Nexarel\\ИСС", "Data", std::nullopt},
  };
  // Cyrillic letters match in either case, as ASCII ones do. A section matches only when the key
  // path matches all of it: a parent path or a shorter prefix finds nothing, and a value of the
  // Client subkey is not found in its parent.
  for (const Case& c : cases)
    EXPECT_EQ(ReadRegistryString(c.key, c.value), c.expected) << c.key << " / " << c.value;
}

TEST_F(RegistryTest, MissingFileReadsAsMissingValue) {
  // No file was written, so the lookup gives nullopt rather than failing.
  EXPECT_EQ(ReadRegistryString("SOFTWARE\\Nexarel\\ИСС КОРВИНА", "Data"), std::nullopt);
}

TEST_F(RegistryTest, FileIsReadAfreshOnEveryCall) {
  test::TestFolder::Write(dir_ / "registry.ini", "[A]\nv=1\n");
  EXPECT_EQ(ReadRegistryString("A", "v"), "1");
  test::TestFolder::Write(dir_ / "other.ini", "[A]\nv=2\n");
  ::setenv("NXR_REGISTRY_FILE", (dir_ / "other.ini").c_str(), 1);
  EXPECT_EQ(ReadRegistryString("A", "v"), "2");
}

}  // namespace
}  // namespace nxr::platform
