// nxupd-config writes what the agent reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "agent/engine/trust/TTrustChain.h"
#include "agent/engine/trust/TTrustState.h"
#include "agent/engine/trust/TTrustKeys.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/ControlFile.h"
#include "unit/agent/shell/ShellTestUtil.h"

namespace nxr::shell {
namespace {

// Wraps an argument so the shell passes it as one word; on POSIX the single quotes also keep the
// backslash in a name such as DOM\ivan from being read as an escape.
std::string Quoted(const std::string& arg) {
#ifdef _WIN32
  return "\"" + arg + "\"";
#else
  return "'" + arg + "'";
#endif
}

#ifdef _WIN32
// Standard input from the null device, so a tool that asks for a password reads end of input at
// once instead of leaving the test waiting.
const char* const kNoInput = "<NUL";
#else
const char* const kNoInput = "</dev/null";
#endif

// Runs the tool through std::system with stdout and stderr both sent to the file out, returning
// what std::system returns; a tool that exits with 0 gives 0, which the tests expect on success.
int RunTool(const std::string& args, const std::string& out) {
  const std::string line = test::NativePath(NXUPD_CONFIG_EXE) + " " + args + " >" + test::NativePath(out) + " 2>&1";
  return std::system(line.c_str());
}

TEST(ConfigTool, WritesWhatTheAgentReadsAndNeverShowsThePassword) {
  test::AgentInstallation inst;
  inst.Complete("[ProxyParams]\nuseproxy=1\nserver=proxy.local\n");
  const std::string secret = "Sesame-\xD0\xBF\xD1\x80=1";  // UTF-8 letters and an equals sign
  // The CRLF and the second line check that only the first line, without its line end, becomes the
  // password.
  inst.Dir().Write("pw.txt", secret + "\r\nsecond line ignored\n");
  ASSERT_EQ(RunTool("set-proxy-password --from-file " + test::NativePath(inst.Dir() / "pw.txt"), inst.Dir() / "out1"), 0)
      << inst.Dir().Read("out1");
  engine::TProxyParams proxy;
  TUpdateSettings settings;
  ReadUpdateSettings(inst.IniFile(), settings, proxy, '.');
  EXPECT_EQ(proxy.Password, secret);
  EXPECT_EQ(proxy.Server, "proxy.local");
  // The stored value must not hold the password as plain text, so its ASCII start must not appear
  // in the file.
  EXPECT_EQ(inst.Dir().Read("settings.ini").find("Sesame"), std::string::npos);

  ASSERT_EQ(RunTool("show", inst.Dir() / "out2"), 0);
  const std::string shown = inst.Dir().Read("out2");
  EXPECT_NE(shown.find("password set"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Sesame"), std::string::npos) << shown;

  // The numeric argument becomes the control file's Command, read back as UPD_CMD_STOP, with the
  // quoted user name carried through unchanged.
  ASSERT_EQ(RunTool("command 254 --user " + Quoted("DOM\\ivan"), inst.Dir() / "out3"), 0) << inst.Dir().Read("out3");
  const auto cmd = ReadControlFile(inst.Upgrades() + "/downloadcomm.log");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Command, engine::UPD_CMD_STOP);
  EXPECT_EQ(cmd->UserName, "DOM\\ivan");

  // Bad arguments: one line, non-zero, nothing written.
  EXPECT_NE(RunTool("command 17", inst.Dir() / "out4"), 0);
  // With no --from-file and empty input, the tool must fail rather than store an empty password.
  EXPECT_NE(RunTool(std::string("set-proxy-password ") + kNoInput, inst.Dir() / "out5"), 0);
}

// show: the configured keys by their ids, and what the service accepted last.
TEST(ConfigTool, ShowsTheKeysAndTheAcceptedSequence) {
  test::AgentInstallation inst;
  inst.Complete("[AutoUpdate]\nenabled=1\n");
  // The two keys differ only in their first byte, so each must be listed with its own id and
  // Base64 form.
  unsigned char bytes[32] = {1, 2, 3};
  const auto a = engine::TTrustKey::FromBytes(bytes);
  bytes[0] = 9;
  const auto b = engine::TTrustKey::FromBytes(bytes);
  inst.SetRegistry(inst.Upgrades(), inst.IniFile(), {}, a.Base64() + ", " + b.Base64());
  const std::string stateFolder = inst.Dir().MakeDir("state");
  // Points the state folder variable at the test folder, so the tool reads the trust state written
  // just below.
  test::ScopedEnv state("NXR_AGENT_STATE_DIR", stateFolder);
  engine::TTrustState accepted;
  accepted.Sequence = 42;
  // Seconds since 1970, which show must print as a UTC time ending in Z.
  accepted.Expires = 1797206400;
  ASSERT_TRUE(engine::WriteTrustState(stateFolder + "/updtrust.dat", accepted));
  ASSERT_EQ(RunTool("show", inst.Dir() / "out1"), 0);
  const std::string shown = inst.Dir().Read("out1");
  EXPECT_NE(shown.find(a.Id + "  " + a.Base64()), std::string::npos) << shown;
  EXPECT_NE(shown.find(b.Id + "  " + b.Base64()), std::string::npos) << shown;
  EXPECT_NE(shown.find("root version 0, last accepted sequence 42, its manifest expires 2026-12-14T00:00:00Z"), std::string::npos)
      << shown;

  // A key list that cannot be parsed still lets show succeed, naming the problem in its output.
  inst.SetRegistry(inst.Upgrades(), inst.IniFile(), {}, "not-a-key");
  ASSERT_EQ(RunTool("show", inst.Dir() / "out2"), 0);
  EXPECT_NE(inst.Dir().Read("out2").find("UpdateKeys cannot be read"), std::string::npos) << inst.Dir().Read("out2");
}

#ifndef _WIN32
// The packaged settings file is root's and readable by the service's group
// only; setting the password as root must leave it so, or the service reads
// nothing but defaults afterwards.
TEST(ConfigTool, SettingThePasswordKeepsTheFilesGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another group";
  test::AgentInstallation inst;
  inst.Complete("[ProxyParams]\nuseproxy=1\nserver=proxy.local\n");
  // Root as owner, another group and mode 0640, so the check below sees whether the rewrite kept
  // them.
  ASSERT_EQ(::chown(inst.IniFile().c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(inst.IniFile().c_str(), 0640), 0);
  inst.Dir().Write("pw.txt", "Sesame\n");
  ASSERT_EQ(RunTool("set-proxy-password --from-file " + (inst.Dir() / "pw.txt"), inst.Dir() / "out"), 0)
      << inst.Dir().Read("out");
  struct stat st;
  ASSERT_EQ(::stat(inst.IniFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The 07777 mask drops the file-type bits, leaving only the permission, setuid, setgid and
  // sticky bits to compare.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  engine::TProxyParams proxy;
  TUpdateSettings settings;
  ReadUpdateSettings(inst.IniFile(), settings, proxy, '.');
  EXPECT_EQ(proxy.Password, "Sesame");
}
#endif

}  // namespace
}  // namespace nxr::shell
