// The entry's run-mode decision: the table of arguments and service-manager
// answers, and the switches and the silent end as real processes.
#include <gtest/gtest.h>

#include "AppHarness.h"
#include "agent/app/RunMode.h"

namespace nxr::test {
namespace {

using app::TRunMode;

struct DecisionCase {
  const char* name;
  std::vector<std::string> args;
  bool controllable;
  bool exists;
  TRunMode mode;
};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, TakesTheShapeOfTheTable) {
  const DecisionCase& c = GetParam();
  // The lambdas capture c by reference and are only called within DecideRunMode. They return the
  // case's two answers in the order the queries are built.
  app::TServiceQueries q{[&] { return c.controllable; }, [&] { return c.exists; }};
  EXPECT_EQ(app::DecideRunMode(app::ParseCommandLine(c.args), q), c.mode);
}

// Without a switch, the answers decide: neither gives Desktop, both give Service, and a service
// that exists but cannot be controlled gives SilentEnd. An install or uninstall switch after -, /
// or \, in any case, gives Service whatever the answers are. A bare INSTALL, or -SILENT alone,
// changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Entry, Decision,
    ::testing::Values(
        DecisionCase{"NoServiceDesktop", {}, false, false, TRunMode::Desktop},
        DecisionCase{"AdministratorWithServiceTakesServiceShape", {}, true, true, TRunMode::Service},
        DecisionCase{"UserWithServiceEndsSilently", {}, false, true, TRunMode::SilentEnd},
        DecisionCase{"DashInstall", {"-INSTALL"}, false, false, TRunMode::Service},
        DecisionCase{"SlashInstallAnyCase", {"/iNsTaLl"}, false, true, TRunMode::Service},
        DecisionCase{"BackslashInstall", {"\\install"}, false, false, TRunMode::Service},
        DecisionCase{"DashUninstall", {"-uninstall"}, false, true, TRunMode::Service},
        DecisionCase{"InstallWithoutSwitchCharacter", {"INSTALL"}, false, false, TRunMode::Desktop},
        DecisionCase{"ExitWithInstallRegisters", {"exit", "-INSTALL"}, false, false, TRunMode::Service},
        DecisionCase{"ExitAsUserWithService", {"EXIT"}, false, true, TRunMode::SilentEnd},
        DecisionCase{"SilentAlone", {"-SILENT"}, false, false, TRunMode::Desktop}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;
  bool install, registration, exit;
};

class Arguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, AreReadAsTheEntryReadsThem) {
  const ArgumentCase& c = GetParam();
  const app::TCommandLine l = app::ParseCommandLine(c.args);
  EXPECT_EQ(l.Install, c.install);
  EXPECT_EQ(l.RegistrationSwitch, c.registration);
  EXPECT_EQ(l.Exit, c.exit);
}

// Exit is recognised only as a bare word, in any case. A backslash sets Install without
// RegistrationSwitch, while a dash sets both.
INSTANTIATE_TEST_SUITE_P(
    Entry, Arguments,
    ::testing::Values(ArgumentCase{"ExitLower", {"exit"}, false, false, true},
                      ArgumentCase{"ExitUpper", {"EXIT"}, false, false, true},
                      ArgumentCase{"ExitMixed", {"Exit"}, false, false, true},
                      ArgumentCase{"ExitAfterSwitchIsNoExit", {"-exit"}, false, false, false},
                      ArgumentCase{"ExitAfterSlashIsNoExit", {"/exit"}, false, false, false},
                      ArgumentCase{"BackslashInstallRegistersNothing", {"\\INSTALL"}, true, false, false},
                      ArgumentCase{"DashInstallRegisters", {"-Install"}, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Real processes: registration and removal write and remove the unit; an
// ordinary user ends at once and silently while the service is installed.
TEST(EntryProcess, SwitchesWriteAndRemoveTheUnitAndAnOrdinaryUserEndsSilently) {
  TempDir dir;
  dir.MakeDir("systemd");
  // The registry file is never created, and the service group is empty.
  std::map<std::string, std::string> env{{"NXR_SYSTEMD_DIR", dir / "systemd"}, {"NXR_SERVICE_GROUP", ""},
                                         {"NXR_REGISTRY_FILE", dir / "none.ini"}};
  const std::string unit = dir / "systemd/LexoraUpdSvc.service";
  {
    // The braces end each Process before the next step checks the unit file.
    Process p(kApp, {"/install", "-silent"}, env, dir / "install.log");
    ASSERT_EQ(p.Wait(), 0) << p.Log();
  }
  ASSERT_TRUE(std::filesystem::exists(unit));
  // Only root can switch to another account, so otherwise the silent-end step is skipped.
  if (::geteuid() == 0) {
    // The silent end, as the unprivileged account of the system.
    std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);
    // Cleared supplementary groups leave nobody outside any group that could control the service.
    // With the unit present, the SilentEnd row expects exit 0 and an empty log.
    Process p("/usr/bin/setpriv",
              {"--reuid=nobody", "--regid=nogroup", "--clear-groups", kApp}, env, dir / "user.log");
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(ReadAll(dir / "user.log"), "");
  }
  {
    Process p(kApp, {"-UNINSTALL", "-SILENT"}, env, dir / "uninstall.log");
    ASSERT_EQ(p.Wait(), 0) << p.Log();
  }
  EXPECT_FALSE(std::filesystem::exists(unit));
  {
    // "exit" while no desktop instance runs ends silently.
    Process p(kApp, {"exit"}, env, dir / "exit.log");
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(ReadAll(dir / "exit.log"), "");
  }
}

}  // namespace
}  // namespace nxr::test
