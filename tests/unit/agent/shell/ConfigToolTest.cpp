// nxupd-config writes what the agent reads.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/engine/WindowMessages.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/ControlFile.h"
#include "unit/agent/shell/ShellTestUtil.h"

namespace nxr::shell {
namespace {

int RunTool(const std::string& args, const std::string& out) {
  const std::string line = std::string(NXUPD_CONFIG_EXE) + " " + args + " >" + out + " 2>&1";
  return std::system(line.c_str());
}

TEST(ConfigTool, WritesWhatTheAgentReadsAndNeverShowsThePassword) {
  test::AgentInstallation inst;
  inst.Complete("[ProxyParams]\nuseproxy=1\nserver=proxy.local\n");
  const std::string secret = "Sesame-\xD0\xBF\xD1\x80=1";  // UTF-8 letters and an equals sign
  inst.Dir().Write("pw.txt", secret + "\r\nsecond line ignored\n");
  ASSERT_EQ(RunTool("set-proxy-password --from-file " + (inst.Dir() / "pw.txt"), inst.Dir() / "out1"), 0)
      << inst.Dir().Read("out1");
  engine::TProxyParams proxy;
  TUpdateSettings settings;
  ReadUpdateSettings(inst.IniFile(), settings, proxy, '.');
  EXPECT_EQ(proxy.Password, secret);
  EXPECT_EQ(proxy.Server, "proxy.local");
  EXPECT_EQ(inst.Dir().Read("settings.ini").find("Sesame"), std::string::npos);

  ASSERT_EQ(RunTool("show", inst.Dir() / "out2"), 0);
  const std::string shown = inst.Dir().Read("out2");
  EXPECT_NE(shown.find("password set"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Sesame"), std::string::npos) << shown;

  ASSERT_EQ(RunTool("command 254 --user 'DOM\\ivan'", inst.Dir() / "out3"), 0) << inst.Dir().Read("out3");
  const auto cmd = ReadControlFile(inst.Upgrades() + "/downloadcomm.log");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Command, engine::UPD_CMD_STOP);
  EXPECT_EQ(cmd->UserName, "DOM\\ivan");

  // Bad arguments: one line, non-zero, nothing written.
  EXPECT_NE(RunTool("command 17", inst.Dir() / "out4"), 0);
  EXPECT_NE(RunTool("set-proxy-password </dev/null", inst.Dir() / "out5"), 0);
}

}  // namespace
}  // namespace nxr::shell
