// Where the configuration comes from and the state code it condenses into.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/ProfileFile.h"
#include "server/core/ExchangeSettings.h"
#include "server/core/ServerConfiguration.h"
#include "support/TempDir.h"

using namespace nxr;
using namespace nxr::server;

namespace {

// The environment variables point the registry file, program folder, common data folder and
// computer name into a temporary folder. They must be set before each LoadServerConfiguration
// call.
class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NXR_REGISTRY_FILE", (dir / "registry.ini").c_str(), 1);
    setenv("NXR_PROGRAM_DIR", dir.MakeDir("program").c_str(), 1);
    setenv("NXR_COMMON_DATA_DIR", dir.MakeDir("common").c_str(), 1);
    setenv("NXR_COMPUTER_NAME", "localhost", 1);
    dir.MakeDir("users");
    dir.MakeDir("data");
    dir.MakeDir("etc");
  }
  void TearDown() override {
    // The variables are removed so that tests outside this fixture do not read a temporary folder
    // that has already been deleted.
    for (const char* v : {"NXR_REGISTRY_FILE", "NXR_PROGRAM_DIR", "NXR_COMMON_DATA_DIR", "NXR_COMPUTER_NAME"})
      unsetenv(v);
  }
  void Registry(const std::string& users, const std::string& data, const std::string& ini) {
    dir.Write("registry.ini", "[SOFTWARE\\Nexarel\\ИСС КОРВИНА]\nUsers=" + users + "\nData=" + data +
                                  "\nini=" + ini + "\n");
  }
  test::TempDir dir;
};

TEST_F(ConfigurationTest, StateCodesInTheirPrecedence) {
  struct Case {
    const char* what;
    std::string users, data, ini;
    int state;
  };
  const std::string d = dir.Path();
  // The cases show the precedence: a missing users folder gives 138 even when data or the settings
  // folder is also missing, then missing data gives 137, then a missing settings folder or empty
  // settings name gives 140. A blank users name counts as missing.
  const Case cases[] = {
      {"sound", d + "/users", d + "/data", d + "/etc/L.ini", 89},
      {"users missing, data missing too", d + "/nousers", d + "/nodata", d + "/etc/L.ini", 138},
      {"data missing", d + "/users", d + "/nodata", d + "/etc/L.ini", 137},
      {"settings folder missing", d + "/users", d + "/data", d + "/none/L.ini", 140},
      {"settings name empty", d + "/users", d + "/data", d + "/etc/", 140},
      {"users missing wins over settings", d + "/nousers", d + "/data", d + "/none/L.ini", 138},
      {"settings cannot be written", d + "/users", d + "/data", d + "/etc", 143},
      {"settings file read-only (even for root)", d + "/users", d + "/data", d + "/etc/RO.ini", 143},
      {"settings path is a FIFO (and start-up does not wait on it)", d + "/users", d + "/data",
       d + "/etc/fifo.ini", 143},
      {"unnamed folders", "  ", "", d + "/etc/L.ini", 138},
  };
  dir.Write("etc/RO.ini", "[TCP]\r\nPORT=40000\r\n");
  // Root is not stopped by mode bits, so the 0444 file must still count as unwritable when the
  // test runs as root.
  ASSERT_EQ(::chmod((dir / "etc/RO.ini").c_str(), 0444), 0);
  // Opening a FIFO for reading blocks until a writer appears, so a plain open would hang this test
  // rather than fail it.
  ASSERT_EQ(::mkfifo((dir / "etc/fifo.ini").c_str(), 0666), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry(c.users, c.data, c.ini);
    // {false} loads as the desktop build and {true} as the service build, the two
    // ServiceBuildFallsBackToRegistryIni compares.
    ServerConfiguration cfg = LoadServerConfiguration({false});
    EXPECT_EQ(cfg.stateCode, c.state);
  }
}

TEST_F(ConfigurationTest, FoldersGetATrailingDelimiter) {
  // A folder gets one trailing '/' added only when it lacks one, so "data/" is not doubled.
  Registry(dir / "users", dir / "data/", dir / "etc/L.ini");
  ServerConfiguration cfg = LoadServerConfiguration({false});
  EXPECT_EQ(cfg.usersFolder, dir / "users/");
  EXPECT_EQ(cfg.dataFolder, dir / "data/");
}

TEST_F(ConfigurationTest, MissingSettingsFileIsCreatedWithTheDefaultPort) {
  Registry(dir / "users", dir / "data", dir / "etc/L.ini");
  ServerConfiguration cfg = LoadServerConfiguration({false});
  EXPECT_EQ(cfg.stateCode, 89);
  EXPECT_EQ(cfg.firstPort, 31560);
  // The created file holds PORT=31560 and NT_SERVER=1.
  EXPECT_EQ(platform::ReadProfileString(dir / "etc/L.ini", "TCP", "PORT"), "31560");
  EXPECT_EQ(platform::ReadProfileString(dir / "etc/L.ini", "TCP", "NT_SERVER"), "1");
  EXPECT_EQ(cfg.databaseLocation, "");
}

TEST_F(ConfigurationTest, PortValues) {
  // 0, 65534, text and negative values fall back to 31560, while 65533 is kept. Hex is read with
  // either a $ or a 0x prefix: 0x7B4A is 31562.
  const std::pair<const char*, int> cases[] = {
      {"0", 31560}, {"65534", 31560}, {"abc", 31560}, {"-5", 31560},
      {"65533", 65533}, {"40000", 40000}, {"$7B4A", 31562}, {"0x7B4A", 31562},
  };
  Registry(dir / "users", dir / "data", dir / "etc/L.ini");
  for (auto [text, port] : cases) {
    SCOPED_TRACE(text);
    dir.Write("etc/L.ini", std::string("[TCP]\r\nPORT=") + text + "\r\n[DB]\r\nDBFILE=X:\\db\r\n");
    ServerConfiguration cfg = LoadServerConfiguration({false});
    EXPECT_EQ(cfg.firstPort, port);
    EXPECT_EQ(cfg.databaseLocation, "X:\\db");
  }
}

TEST_F(ConfigurationTest, ServiceBuildFallsBackToRegistryIni) {
  // Blank registry values make the service build read program/Registry.ini. The desktop build does
  // not fall back and reports 138.
  Registry(" ", "", "");
  dir.Write("program/Registry.ini", "[Server]\nUsers=" + (dir / "users") + "\nData=" + (dir / "data") +
                                        "\nIni=" + (dir / "etc/S.ini") + "\n");
  ServerConfiguration service = LoadServerConfiguration({true});
  EXPECT_EQ(service.stateCode, 89);
  EXPECT_EQ(service.usersFolder, dir / "users/");
  EXPECT_EQ(service.settingsFile, dir / "etc/S.ini");
  ServerConfiguration desktop = LoadServerConfiguration({false});
  EXPECT_EQ(desktop.stateCode, 138);
}

TEST_F(ConfigurationTest, ExchangeSettingsOverrideTheDefaults) {
  Registry(dir / "users", dir / "data", dir / "etc/L.ini");
  ServerConfiguration defaults = LoadServerConfiguration({false});
  // The 32 hex digits become the 16-byte key. ClientText1 is absent and keeps its built-in value,
  // while ClientText2 replaces its own.
  dir.Write("etc/L.ini",
            "[Exchange]\r\nKey=0102030405060708090a0b0c0d0e0fF0\r\nClientText2=ABCDEFGHIJ\r\n");
  ServerConfiguration cfg = LoadServerConfiguration({false});
  EXPECT_EQ(cfg.stateCode, 89);
  EXPECT_EQ(cfg.fixedKey, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\xf0", 16));
  EXPECT_EQ(cfg.clientTexts[0], defaults.clientTexts[0]);
  EXPECT_EQ(cfg.clientTexts[1], "ABCDEFGHIJ");
}

TEST_F(ConfigurationTest, ExchangeValuesThatCannotBeUsedAsWrittenGiveState143) {
  Registry(dir / "users", dir / "data", dir / "etc/L.ini");
  ServerConfiguration defaults = LoadServerConfiguration({false});
  ASSERT_EQ(defaults.fixedKey.find('\0'), std::string::npos);  // the built-in key is whole
  // Each refused value keeps its built-in one; the other values are still read.
  struct Case {
    const char* what;
    std::string exchange;
  };
  // A client text must be exactly 10 characters, as 9 and 11 are refused. A key is refused if any
  // of its bytes is zero; in the inner-zero case the second byte is 00.
  const Case cases[] = {
      {"key not hexadecimal", "Key=not-a-key"},
      {"key starting with a zero byte", "Key=000102030405060708090a0b0c0d0e0f"},
      {"key with a zero byte inside", "Key=1100223344556677 8899aabbccddeeff"},
      {"client text present but empty", "ClientText1="},
      {"client text too short", "ClientText1=ABCDEFGHI"},
      {"client text too long", "ClientText3=ABCDEFGHIJK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("etc/L.ini", "[TCP]\r\nPORT=40000\r\n[DB]\r\nDBFILE=X:\\db\r\n[Exchange]\r\n" + c.exchange +
                               "\r\nClientText2=ABCDEFGHIJ\r\n");
    ServerConfiguration cfg = LoadServerConfiguration({false});
    EXPECT_EQ(cfg.stateCode, 143);
    EXPECT_EQ(cfg.fixedKey, defaults.fixedKey);
    EXPECT_EQ(cfg.clientTexts[0], defaults.clientTexts[0]);
    EXPECT_EQ(cfg.clientTexts[1], "ABCDEFGHIJ");
    EXPECT_EQ(cfg.clientTexts[2], defaults.clientTexts[2]);
    EXPECT_EQ(cfg.firstPort, 40000);
    EXPECT_EQ(cfg.databaseLocation, "X:\\db");
  }
}

TEST_F(ConfigurationTest, EnsureSettingsFileSwitchesToTheDefaultPath) {
  // The settings folder does not exist, so loading reports 140 and EnsureSettingsFile must supply
  // a path.
  Registry(dir / "users", dir / "data", dir / "none/L.ini");
  ServerConfiguration cfg = LoadServerConfiguration({false});
  EXPECT_EQ(cfg.stateCode, 140);
  EnsureSettingsFile(cfg);
  // The settings file switches to a fixed path under the common data folder, created holding only
  // a [DB] section.
  EXPECT_EQ(cfg.settingsFile, dir / "common/NXR/Lexora/Lexorium.ini");
  EXPECT_EQ(dir.Read("common/NXR/Lexora/Lexorium.ini"), "[DB]\r\n");
  // An existing default file is kept as it is.
  dir.Write("common/NXR/Lexora/Lexorium.ini", "[DB]\r\nDBFILE=kept\r\n");
  cfg.settingsFile = dir / "none/L.ini";
  EnsureSettingsFile(cfg);
  EXPECT_EQ(dir.Read("common/NXR/Lexora/Lexorium.ini"), "[DB]\r\nDBFILE=kept\r\n");
}

// The settings file sets the exchange key, the client texts and the address
// listened on: it is read only when an administrator (root) or the server's
// own account wrote it and nobody else can change it or its folder. Any
// other file is neither read nor written, whatever it holds.
struct SettingsCase {
  const char* what;
  // Runs after L.ini is written with kText, to change the file, its mode, or its folder for the
  // case.
  std::function<void(const std::string& folder)> make;  // folder: where L.ini goes
  bool taken;
};

class SettingsFileTest : public ConfigurationTest {
 protected:
  static constexpr const char* kText = "[TCP]\r\nPORT=40000\r\n[Exchange]\r\nClientText2=ABCDEFGHIJ\r\n";

  void Decide(const SettingsCase& c, int n) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder s<n>, set to 0755, so one case's changes cannot affect the
    // next.
    const std::string folder = dir.MakeDir("s" + std::to_string(n));
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    std::filesystem::path file = std::filesystem::path(folder) / "L.ini";
    {
      // The inner scope closes the stream, so the file is complete before make runs and before it
      // is read back.
      std::ofstream(file, std::ios::binary) << kText;
    }
    c.make(folder);
    // Snapshot used to check that a refused file is neither rewritten nor replaced.
    const std::string before = dir.Read("s" + std::to_string(n) + "/L.ini");
    Registry(dir / "users", dir / "data", folder + "/L.ini");
    const ServerConfiguration cfg = LoadServerConfiguration({false});
    EXPECT_EQ(cfg.settingsRefused, !c.taken);
    // A refused file yields 143 with the built-in port and client text, even though kText sets
    // other values.
    EXPECT_EQ(cfg.stateCode, c.taken ? 89 : 143);
    EXPECT_EQ(cfg.firstPort, c.taken ? 40000 : 31560);
    EXPECT_EQ(cfg.clientTexts[1], c.taken ? std::string("ABCDEFGHIJ") : DefaultClientText(1));
    // A refused file is left exactly as it was found.
    EXPECT_EQ(dir.Read("s" + std::to_string(n) + "/L.ini"), before);
  }
};

TEST_F(SettingsFileTest, OwnerModeAndLinksDecide) {
  namespace fs = std::filesystem;
  // A folder whose L.ini would be accepted, used as the target of the link cases.
  const std::string fit = dir.MakeDir("fit");
  dir.Write("fit/L.ini", kText);
  auto mode = [](mode_t m) {
    return [m](const std::string& folder) { ASSERT_EQ(::chmod((folder + "/L.ini").c_str(), m), 0); };
  };
  const SettingsCase cases[] = {
      {"this account's (root's when run as root), 0644", mode(0644), true},
      {"this account's, 0600", mode(0600), true},
      {"its group may write it (0664)", mode(0664), false},
      {"others may write it (0646)", mode(0646), false},
      {"a link to a file that would be taken",
       [&](const std::string& folder) {
         fs::remove(folder + "/L.ini");
         fs::create_symlink(fit + "/L.ini", folder + "/L.ini");
       },
       false},
      {"a link to nowhere (nothing is made through it)",
       [&](const std::string& folder) {
         fs::remove(folder + "/L.ini");
         fs::create_symlink(folder + "/planted.ini", folder + "/L.ini");
       },
       false},
      {"its folder others may write (0777, this account's): the folder loses that right",
       [](const std::string& folder) { ASSERT_EQ(::chmod(folder.c_str(), 0777), 0); }, true},
      {"its folder is a link to a fit folder",
       [&](const std::string& folder) {
         fs::remove_all(folder);
         fs::create_directory_symlink(fit, folder);
       },
       false},
  };
  int n = 0;
  for (const SettingsCase& c : cases) Decide(c, n++);
  // s5 is the dangling-link case: nothing may be created through the link.
  EXPECT_FALSE(fs::exists(dir / "s5/planted.ini"));
  // s6 is the 0777-folder case: loading took away others' write right and still read the file.
  EXPECT_EQ(fs::status(dir / "s6").permissions() & fs::perms::others_write, fs::perms::none);
}

// Files and folders of another account need root to be made.
TEST_F(SettingsFileTest, AnotherAccountsFileOrFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  // A user and group id other than root's, used to give the file or folder to another account.
  constexpr uid_t kOther = 65534;
  const SettingsCase cases[] = {
      {"another account's file, 0644",
       [](const std::string& folder) { ASSERT_EQ(::chown((folder + "/L.ini").c_str(), kOther, kOther), 0); }, false},
      {"another account's folder, 0755",
       [](const std::string& folder) { ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0); }, false},
      {"root's file, group root, 0644", [](const std::string& folder) {
         ASSERT_EQ(::chown((folder + "/L.ini").c_str(), 0, 0), 0);
       }, true},
  };
  int n = 0;
  for (const SettingsCase& c : cases) Decide(c, n++);
}

TEST(SetDatabaseFrom, AddressListsAndWhoMaySet) {
  struct Case {
    const char* text;
    std::vector<std::string> addresses, refused;
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}, {}},
      {" 10.0.0.5, 127.0.0.1;192.168.001.010\t8.8.8.8 ", {"10.0.0.5", "127.0.0.1", "192.168.1.10", "8.8.8.8"}, {}},
      {"10.0.0.256, 10.0.0, host.example, 10.0.0.5.1, 0x7f.0.0.1, 1.2.3.4", {"1.2.3.4"},
       {"10.0.0.256", "10.0.0", "host.example", "10.0.0.5.1", "0x7f.0.0.1"}},
      {",;  ", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> refused;
    EXPECT_EQ(ParseAddressList(c.text, refused), c.addresses);
    EXPECT_EQ(refused, c.refused);
  }
  // Without the restriction, any peer may set the database location, including an empty address.
  ServerConfiguration open;
  EXPECT_TRUE(MaySetDatabaseLocation(open, "10.1.1.1"));
  EXPECT_TRUE(MaySetDatabaseLocation(open, ""));
  ServerConfiguration listed;
  listed.setDatabaseRestricted = true;
  listed.setDatabaseFrom = {"10.0.0.5", "127.0.0.1"};
  EXPECT_TRUE(MaySetDatabaseLocation(listed, "127.0.0.1"));
  EXPECT_FALSE(MaySetDatabaseLocation(listed, "10.0.0.50"));
  EXPECT_FALSE(MaySetDatabaseLocation(listed, ""));
  // When the restriction is on and the list is empty, every peer is refused.
  ServerConfiguration nobody;
  nobody.setDatabaseRestricted = true;
  EXPECT_FALSE(MaySetDatabaseLocation(nobody, "127.0.0.1"));
}

}  // namespace
