#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>
#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "agent/engine/RegistrySettings.h"
#include "agent/engine/store/StateFiles.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/ControlFile.h"
#include "agent/shell/PasswordScramble.h"
#include "agent/shell/WorkerSchedule.h"
#include "platform/FileSystem.h"
#include "unit/agent/shell/ShellTestUtil.h"

namespace nxr::shell {
namespace {

using test::AgentInstallation;

TUpdateSettings ReadFrom(const AgentInstallation& inst, engine::TProxyParams& proxy, char sep = '.') {
  TUpdateSettings s;
  ReadUpdateSettings(inst.IniFile(), s, proxy, sep);
  return s;
}

TEST(Settings, ModeAndEnabledFromBothSwitches) {
  struct Case {
    const char* autoUpdate;  // nullptr: key absent
    const char* autoUpdateApp;
    int mode;
    bool enabled;
  } cases[] = {
      {nullptr, nullptr, kModeChoose, true}, {"1", "1", kModeChoose, true}, {"1", "0", kModeHttp, true},
      {"0", "1", kModeXml, true},            {"0", "0", kModeChoose, false}, {"5", "0", kModeChoose, false},
      {"$1", "0x0", kModeHttp, true},        {"yes", "0", kModeHttp, true},  // garbage: default 1
  };
  for (const auto& c : cases) {
    AgentInstallation inst;
    std::string text;
    if (c.autoUpdate) text += std::string("[AutoUpdate]\nenabled=") + c.autoUpdate + "\n";
    if (c.autoUpdateApp) text += std::string("[autoupdateapp]\nENABLED=") + c.autoUpdateApp + "\n";
    inst.Complete(text);
    engine::TProxyParams proxy;
    const auto s = ReadFrom(inst, proxy);
    EXPECT_EQ(s.Mode, c.mode) << text;
    EXPECT_EQ(s.Enabled, c.enabled) << text;
  }
}

TEST(Settings, MissingFileGivesEveryDefault) {
  engine::TProxyParams proxy;
  proxy.Server = "left over";
  proxy.Port = 3128;
  TUpdateSettings s;
  ReadUpdateSettings("/nonexistent/settings.ini", s, proxy, '.');
  EXPECT_EQ(s.Mode, kModeChoose);
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Proxy, &proxy);
  EXPECT_EQ(s.BandwidthLimit, 0);
  EXPECT_FALSE(s.IgnoreState);
  EXPECT_EQ(s.IntervalHours, 0);
  EXPECT_EQ(s.IntervalMinutes, 0);
  EXPECT_FALSE(proxy.UseProxy);
  EXPECT_EQ(proxy.Server, "");
  EXPECT_EQ(proxy.Port, 80);
  EXPECT_EQ(proxy.Password, "");
  EXPECT_FALSE(proxy.UseSysProxy);
  EXPECT_EQ(proxy.SysPort, 80);
}

TEST(Settings, EveryKeyIsRead) {
  AgentInstallation inst;
  inst.Complete(
      "[ProxyParams]\nuseproxy=1\nserver=proxy.local\nport=$C38\nusername=ivan\npassword=" +
      StoredPasswordValue("s3cret") +
      "\n[SysProxyParams]\nuseproxy=1\nserver=sys.local\nport=0x1F90\n"
      "[HTTP]\nBandwidthLimit=1.5\n[UpdateItem]\nIgnoreState=1\n[UpdateInterval]\nHour=2\nMin=30\n");
  engine::TProxyParams proxy;
  const auto s = ReadFrom(inst, proxy);
  EXPECT_EQ(s.BandwidthLimit, 2048);
  EXPECT_TRUE(s.IgnoreState);
  EXPECT_EQ(s.IntervalHours, 2);
  EXPECT_EQ(s.IntervalMinutes, 30);
  EXPECT_TRUE(proxy.UseProxy);
  EXPECT_EQ(proxy.Server, "proxy.local");
  EXPECT_EQ(proxy.Port, 3128);
  EXPECT_EQ(proxy.Username, "ivan");
  EXPECT_EQ(proxy.Password, "s3cret");
  EXPECT_TRUE(proxy.UseSysProxy);
  EXPECT_EQ(proxy.SysServer, "sys.local");
  EXPECT_EQ(proxy.SysPort, 8080);
}

TEST(Settings, IntegerKeysInEveryForm) {
  AgentInstallation inst;
  inst.Complete("[SN]\na=17\nb=$1F\nc=0x20\nd=-3\ne=12abc\nf=\ng=99999999999\n");
  struct Case {
    const char* key;
    std::int32_t expected;
  } cases[] = {{"a", 17}, {"b", 31}, {"c", 32}, {"d", -3}, {"e", 7}, {"f", 7}, {"g", 7}, {"missing", 7}};
  for (const auto& c : cases) EXPECT_EQ(ReadSettingsInt(inst.IniFile(), "sn", c.key, 7), c.expected) << c.key;
  EXPECT_EQ(ReadSettingsInt("  ", "SN", "a", 7), 7);
}

TEST(Settings, BandwidthLimitInBothLocales) {
  struct Case {
    const char* text;
    char separator;
    std::int32_t expected;
  } cases[] = {
      {"1.5", '.', 2048},  {"1,5", ',', 2048},   {"1.5", ',', 0},   {"1,5", '.', 0},
      {"0", '.', 0},       {" 100 ", ',', 102400}, {"0,001", ',', 1024}, {"abc", '.', 0},
      {"", '.', 0},        {"2097151", '.', 2147482624}, {"2097152", '.', 0}, {"1e3", '.', 1024000},
      {"-1.5", '.', 0},    {"inf", '.', 0},      {"nan", '.', 0},   {"1.5.", '.', 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseBandwidthLimit(c.text, c.separator), c.expected) << c.text << " sep " << c.separator;
}

TEST(Settings, PasswordInBothStoredForms) {
  const std::string scrambled = ScramblePassword("Пароль-1");
  EXPECT_NE(scrambled, "Пароль-1");
  EXPECT_EQ(UnscramblePassword(scrambled), "Пароль-1");

  std::string hexOfPlainForm;
  for (unsigned char b : std::string("###_") + ScramblePassword("abc")) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    hexOfPlainForm += buf;
  }
  struct Case {
    std::string stored;
    std::string expected;
  } cases[] = {
      {StoredPasswordValue("s3cret"), "s3cret"},
      {hexOfPlainForm, "abc"},                                  // lower-case digits
      {hexOfPlainForm + "zz" + "41", "abc"},                    // decoding stops at a bad pair
      {ScramblePassword("plain"), "plain"},                     // stored without the prefix
      {"41424344", UnscramblePassword("41424344")},              // hexadecimal without the prefix: plain
      {"", ""},
      {StoredPasswordValue(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PasswordFromStoredValue(c.stored), c.expected) << c.stored;
}

#ifndef _WIN32  // the registry file of Linux; Windows reads the real registry
// A settings file that is there but that the agent's account cannot read is
// an error of the installation that the agent must name, not a quiet switch
// to the defaults.
TEST(Settings, AFileThatIsThereButUnreadableIsNamed) {
  AgentInstallation inst;
  inst.Complete("[ProxyParams]\nuseproxy=1\n");
  EXPECT_EQ(SettingsFileProblem(inst.IniFile()), std::nullopt);
  EXPECT_EQ(SettingsFileProblem(inst.Dir() / "missing.ini"), std::nullopt);
  EXPECT_EQ(SettingsFileProblem("  "), std::nullopt);
  const std::string fifo = inst.Dir() / "fifo.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const auto problem = SettingsFileProblem(fifo);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find(fifo), std::string::npos) << *problem;

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another account";
  // Root's own settings file, readable by its group only: another account
  // (the service's, left out of the group) cannot read it.
  ASSERT_EQ(::chmod(inst.Dir().Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(inst.IniFile().c_str(), 0640), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
    ::_exit(!dropped ? 2 : SettingsFileProblem(inst.IniFile()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Settings, LocationsFromTheRegistry) {
  AgentInstallation inst;
  const std::string temp = inst.Dir().MakeDir("temp");
  inst.Complete("");
  engine::TLocationInfo info;
  ASSERT_TRUE(BuildLocations(info, "  " + temp + " "));
  EXPECT_EQ(info.UpgradesFolder, inst.Upgrades() + "/");
  EXPECT_EQ(info.PartsFolder, temp + "/InParts/");
  EXPECT_TRUE(platform::DirectoryExists(info.PartsFolder));
  EXPECT_EQ(info.DbStateFile, inst.Upgrades() + "/dbstate.xml");
  EXPECT_EQ(info.DownloadStateFile, inst.Upgrades() + "/downloadstate.log");
  EXPECT_EQ(info.UpgradeCommandFile, inst.Upgrades() + "/upgradecomm.log");
  EXPECT_EQ(info.IniFile, inst.IniFile());

  // No temporary folder (service), or one that does not exist: the upgrades folder.
  for (const std::string& t : {std::string(), inst.Dir() / "no-such-folder"}) {
    engine::TLocationInfo other;
    ASSERT_TRUE(BuildLocations(other, t));
    EXPECT_EQ(other.PartsFolder, inst.Upgrades() + "/InParts/");
    EXPECT_TRUE(platform::DirectoryExists(other.PartsFolder));
  }

  // Missing IniFile: fails, with the folder paths set all the same.
  inst.SetRegistry(inst.Dir() / "deep/new/upgrades", "");
  engine::TLocationInfo partial;
  EXPECT_FALSE(BuildLocations(partial, ""));
  EXPECT_EQ(partial.DownloadStateFile, inst.Dir() / "deep/new/upgrades/downloadstate.log");
  EXPECT_TRUE(platform::DirectoryExists(inst.Dir() / "deep/new/upgrades/InParts"));
  EXPECT_EQ(partial.IniFile, "");

  inst.SetRegistry("", inst.IniFile());
  EXPECT_FALSE(BuildLocations(partial, ""));
}

// A tray's parts folder is the user's alone: made owner-only, and one that
// others can enter is not used (nor changed): the upgrades folder serves.
TEST(Settings, PartsFolderInTheTemporaryFolderIsTheUsersAlone) {
  AgentInstallation inst;
  inst.Complete("");
  const std::string temp = inst.Dir().MakeDir("temp");
  const std::string parts = temp + "/InParts";
  auto mode = [](const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };

  engine::TLocationInfo info;
  ASSERT_TRUE(BuildLocations(info, temp));
  EXPECT_EQ(info.PartsFolder, parts + "/");
  EXPECT_EQ(mode(parts), 0700);

  ASSERT_EQ(::chmod(parts.c_str(), 0777), 0);
  engine::TLocationInfo refused;
  ASSERT_TRUE(BuildLocations(refused, temp));
  EXPECT_EQ(refused.PartsFolder, inst.Upgrades() + "/InParts/");
  EXPECT_EQ(mode(parts), 0777) << "someone else's folder is left as it is";
}

// The service's folders are its own before anything is written there, and
// it reads only a settings file that nobody but the administrators may write.
TEST(Settings, ServiceFoldersAreCheckedHeldAndItsSettingsTrustedOnlyWhenProtected) {
  AgentInstallation inst;
  inst.Complete("[ProxyParams]\nuseproxy=1\nserver=127.0.0.1\n");
  ASSERT_EQ(::chmod(inst.IniFile().c_str(), 0644), 0);
  const std::string elsewhere = inst.Dir().MakeDir("elsewhere");
  auto aside = [&](const std::string& in, const std::string& name) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(in))
      if (e.path().filename().string().rfind(name + ".refused-", 0) == 0) ++n;
    return n;
  };

  // A link where the parts folder belongs: moved aside, a folder of the
  // service's own made; the folder the link led to is left alone.
  std::filesystem::create_directory_symlink(elsewhere, inst.Upgrades() + "/InParts");
  engine::TLocationInfo info;
  std::vector<platform::FolderHold> holds;
  ASSERT_TRUE(BuildLocations(info, "", TFolderOwner::Service, &holds));
  EXPECT_EQ(info.PartsFolder, inst.Upgrades() + "/InParts/");
  EXPECT_FALSE(std::filesystem::is_symlink(inst.Upgrades() + "/InParts"));
  EXPECT_TRUE(std::filesystem::is_directory(inst.Upgrades() + "/InParts"));
  EXPECT_EQ(aside(inst.Upgrades(), "InParts"), 1);
  EXPECT_TRUE(std::filesystem::is_directory(elsewhere));
  EXPECT_EQ(info.IniFile, inst.IniFile());
  EXPECT_EQ(holds.size(), 2u);

  // A settings file that others may write is ignored: every default, no proxy.
  for (mode_t mode : {0664, 0666}) {
    ASSERT_EQ(::chmod(inst.IniFile().c_str(), mode), 0);
    engine::TLocationInfo ignored;
    ASSERT_TRUE(BuildLocations(ignored, "", TFolderOwner::Service, &holds)) << mode;
    EXPECT_EQ(ignored.IniFile, "") << mode;
    TUpdateSettings settings;
    engine::TProxyParams proxy;
    ReadUpdateSettings(ignored.IniFile, settings, proxy, '.');
    EXPECT_FALSE(proxy.UseProxy) << mode;
    // A tray reads it as before: it runs with its user's rights only.
    engine::TLocationInfo tray;
    ASSERT_TRUE(BuildLocations(tray, inst.Dir() / "no-such-folder"));
    EXPECT_EQ(tray.IniFile, inst.IniFile());
  }
  ASSERT_EQ(::chmod(inst.IniFile().c_str(), 0640), 0);

  // The upgrades folder itself a link: moved aside too, and the state files
  // go to the fresh folder, never through the link.
  std::filesystem::rename(inst.Upgrades(), inst.Dir() / "old-upgrades");
  std::filesystem::create_directory_symlink(elsewhere, inst.Upgrades());
  engine::TLocationInfo relinked;
  ASSERT_TRUE(BuildLocations(relinked, "", TFolderOwner::Service, &holds));
  EXPECT_FALSE(std::filesystem::is_symlink(inst.Upgrades()));
  EXPECT_EQ(aside(inst.Dir().Path(), "upgrades"), 1);
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/InParts"));
  EXPECT_EQ(relinked.IniFile, inst.IniFile());

  // A settings file reached through a linked folder is ignored, and the link
  // (the administrator's, or not) is left where it is.
  const std::string real = inst.Dir().MakeDir("real-settings");
  inst.Dir().Write("real-settings/nxupd.ini", "[ProxyParams]\nuseproxy=1\n");
  ASSERT_EQ(::chmod((real + "/nxupd.ini").c_str(), 0640), 0);
  std::filesystem::create_directory_symlink(real, inst.Dir() / "linked-settings");
  inst.SetRegistry(inst.Upgrades(), inst.Dir() / "linked-settings/nxupd.ini");
  engine::TLocationInfo linked;
  ASSERT_TRUE(BuildLocations(linked, "", TFolderOwner::Service, &holds));
  EXPECT_EQ(linked.IniFile, "");
  EXPECT_TRUE(std::filesystem::is_symlink(inst.Dir() / "linked-settings"));
  inst.SetRegistry(inst.Upgrades(), real + "/nxupd.ini");
  ASSERT_TRUE(BuildLocations(linked, "", TFolderOwner::Service, &holds));
  EXPECT_EQ(linked.IniFile, real + "/nxupd.ini");
}

// A custom upgrades path under folders that are not there yet: the service
// makes them open to read and never to write by its group, whatever the
// umask its unit gives it (the Debian unit has UMask=0002).
TEST(Settings, MissingParentsOfTheServicesFoldersAreMadeOwnerWritableOnly) {
  AgentInstallation inst;
  inst.Complete("");
  const std::string deep = inst.Dir() / "custom/a/b/upgrades";
  inst.SetRegistry(deep, inst.IniFile());
  const mode_t old = ::umask(0002);
  engine::TLocationInfo info;
  std::vector<platform::FolderHold> holds;
  const bool built = BuildLocations(info, "", TFolderOwner::Service, &holds);
  ::umask(old);
  ASSERT_TRUE(built);
  for (const std::string& folder : {inst.Dir() / "custom", inst.Dir() / "custom/a", inst.Dir() / "custom/a/b"}) {
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  EXPECT_EQ(info.UpgradesFolder, deep + "/");
}

TEST(Settings, ClientProgramAndLogFilePaths) {
  AgentInstallation inst;
  inst.SetRegistry("", "", "/opt/corvina");
  EXPECT_EQ(ClientProgramPath(), "/opt/corvina/Client/Corvina.exe");
  inst.SetRegistry("", "");
  EXPECT_EQ(ClientProgramPath(), "");
  EXPECT_EQ(LogFileFor("/opt/nx/NXUpdApp.exe"), "/opt/nx/NXUpdApp.log");
  EXPECT_EQ(LogFileFor("/opt/nx.d/nxupdapp"), "/opt/nx.d/nxupdapp.log");
  EXPECT_EQ(LogFileFor("C:\\NX\\NXUpdApp.exe"), "C:\\NX\\NXUpdApp.log");
}

TEST(ControlFile, CommandsUserNamesAndForeignContent) {
  const std::string user = "WORKGROUP\\\xC8\xE2\xE0\xED";  // a Cyrillic name in Windows-1251
  for (std::int32_t cmd : {engine::UPD_CMD_RELOAD, engine::UPD_CMD_STOP, engine::UPD_CMD_START}) {
    const auto parsed = ParseControlFile(ControlFileBytes(cmd, user));
    ASSERT_TRUE(parsed) << cmd;
    EXPECT_EQ(parsed->Command, cmd);
    EXPECT_EQ(parsed->UserName, user);
  }
  const std::string exitBytes = ControlFileBytes(engine::UPD_CMD_EXIT, user);
  EXPECT_EQ(exitBytes.size(), 6u);
  ASSERT_TRUE(ParseControlFile(exitBytes));
  EXPECT_EQ(ParseControlFile(exitBytes)->UserName, "");

  const std::string start = ControlFileBytes(engine::UPD_CMD_START, user);
  const std::string ignored[] = {
      std::string(10, '\0'),                                   // the file as first created
      "\xAD\x55" + start.substr(2),                            // another magic
      start.substr(0, 5),                                      // shorter than the command
      start.substr(0, start.size() - 1),                       // shorter than the name
      start.substr(0, 8),                                      // shorter than the length
      ControlFileBytes(251, user),                             // not a command of the agent
      ControlFileBytes(256, user),
      start.substr(0, 6) + std::string("\xFF\xFF\xFF\xFF", 4),  // negative length
  };
  for (const auto& bytes : ignored) EXPECT_FALSE(ParseControlFile(bytes)) << bytes.size();

  // Read from the folder the registry names; created with ten zero bytes.
  AgentInstallation inst;
  inst.Complete("");
  const std::string path = engine::GetControlFilePath();
  EXPECT_EQ(path, inst.Upgrades() + "/downloadcomm.log");
  ASSERT_TRUE(engine::EnsureFileExists(path));
  EXPECT_EQ(inst.Dir().Read("upgrades/downloadcomm.log"), std::string(10, '\0'));
  EXPECT_FALSE(ReadControlFile(path));
  inst.Dir().Write("upgrades/downloadcomm.log", start);
  ASSERT_TRUE(ReadControlFile(path));
  EXPECT_EQ(ReadControlFile(path)->Command, engine::UPD_CMD_START);
}
#endif  // _WIN32

TEST(Schedule, TaskSectionsToCronTexts) {
  AgentInstallation inst;
  inst.Complete(
      "[DownloadTasks]\n1=Daily\n2=Weekly\n3=NoWeekDays\n4=BadHour\n5=Type258\n6=Type256\n7=Missing\n"
      "8=NoMin\n9=Off\n"
      "[Daily]\nTaskType=1\nHour=14\nMin=05\n"
      "[Weekly]\nTaskType=2\nWeekDays=1,4\nHour=9\nMin=30\n"
      "[NoWeekDays]\nTaskType=2\nHour=9\nMin=30\n"
      "[BadHour]\nTaskType=1\nHour=noon\nMin=0\n"
      "[Type258]\nTaskType=258\nWeekDays=0\nHour=8\nMin=0\n"
      "[Type256]\nTaskType=256\nHour=8\nMin=0\n"
      "[NoMin]\nTaskType=1\nHour=8\n"
      "[Off]\nTaskType=0\nHour=8\nMin=0\n");
  EXPECT_EQ(ReadTaskSchedules(inst.IniFile()),
            (std::vector<std::string>{"0 05 14", "0 30 9 * * 1,4", "0 0 8 * * 0"}));

  AgentInstallation onlyWeeklyWithoutDays;
  onlyWeeklyWithoutDays.Complete("[DownloadTasks]\nx=W\n[W]\nTaskType=2\nHour=9\nMin=30\n");
  EXPECT_TRUE(ReadTaskSchedules(onlyWeeklyWithoutDays.IniFile()).empty());
  EXPECT_TRUE(ReadTaskSchedules("").empty());
}

TEST(Schedule, IntervalRule) {
  std::vector<std::pair<int, int>> asked;
  auto fixed = [&](std::vector<int> answers) {
    return [&asked, answers, i = std::size_t{0}](int lo, int hi) mutable {
      asked.emplace_back(lo, hi);
      return answers.at(i++);
    };
  };
  struct Case {
    std::int32_t hours, minutes;
    std::vector<int> draws;
    std::int32_t expected;
  } cases[] = {
      {0, 30, {}, 30 * 60000},
      {2, 0, {}, 2 * 3600000},
      {2, -30, {}, 2 * 3600000},           // a negative part counts as 0
      {-1, 30, {}, 30 * 60000},
      {-5, -5, {3, 17}, 3 * 3600000 + 17 * 60000},  // both not above 0: drawn
      {0, 0, {4}, 4 * 3600000},            // 4 hours draws no minutes
      {0, 0, {1, 0}, 3600000},
      {596, 31, {}, kMaxIntervalMs},
      {597, 0, {}, kMaxIntervalMs},        // beyond 32-bit milliseconds: clamped
      {0, 2000000000, {}, kMaxIntervalMs},
  };
  for (const auto& c : cases) {
    asked.clear();
    EXPECT_EQ(IntervalMs(c.hours, c.minutes, fixed(c.draws)), c.expected) << c.hours << ":" << c.minutes;
    if (!c.draws.empty()) {
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked[0], std::make_pair(1, 4));
      if (asked.size() > 1) {
        EXPECT_EQ(asked[1], std::make_pair(0, 59));
      }
    }
  }
}

TEST(Schedule, ParityOfInstallationAndDay) {
  struct Case {
    std::int32_t serial;
    int day;
    int draw;  // what the random source answers (only asked for serial 0)
    bool allowed;
  } cases[] = {
      {7, 13, 0, true},  {7, 14, 0, false}, {8, 14, 0, true}, {8, 13, 0, false},
      {-3, 1, 0, true},  {-3, 2, 0, false}, {0, 5, 1, true},  {0, 5, 2, false},
      {0, 6, 2, true},   {0, 6, 1, false},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto draw = [&](int lo, int hi) {
      ++calls;
      EXPECT_EQ(lo, 1);
      EXPECT_EQ(hi, 2);
      return c.draw;
    };
    EXPECT_EQ(ParityAllows(c.serial, c.day, draw), c.allowed) << c.serial << " day " << c.day;
    EXPECT_EQ(calls, c.serial == 0 ? 1 : 0);
  }
}

}  // namespace
}  // namespace nxr::shell
