/*
 * Exercises the service host and its systemd side. A probe program, NXR_SERVICE_PROBE, is spawned
 * and signalled while the test reads its event lines through a pipe. RunScript drives the probe
 * from a table of Steps and expects end of file and exit status 0 after the last step. Other tests
 * install and remove units in a folder named by NXR_SYSTEMD_DIR and check FindUnit's lookup order.
 * ControlService is driven through a shell script that NXR_SYSTEMCTL names, which signals the
 * probe's process.
 */
#include "platform/ServiceHost.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <vector>

#include "TestFolder.h"
#include "platform/FileSystem.h"
#include "platform/posix/SystemdUnits.h"

// environ is declared here so that posix_spawn can hand the test's own environment to the probe.
extern char** environ;

namespace nxr::platform {
namespace {

// The service probe as a child process whose output lines the test reads.
class Probe {
 public:
  // The child's stdout becomes the pipe's write end. If pipe or spawn fails, pid_ stays -1, so the
  // destructor kills nothing and the checks on Line fail.
  explicit Probe(const char* mode) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string program = NXR_SERVICE_PROBE;
    std::string arg = mode;
    char* argv[] = {program.data(), arg.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  // Kills and reaps a probe that is still running, so a failed assertion leaves no child behind.
  // After Wait, pid_ is -1 and only the pipe is closed.
  ~Probe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // The next line, or "(none)" when nothing comes within the time limit.
  std::string Line(int timeoutMs = 10000) {
    // A complete line already in buf_ is returned first. Otherwise the loop waits up to timeoutMs
    // for data and reads at most 256 bytes at a time. Any bytes after the newline stay buffered
    // for the next call.
    for (;;) {
      std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return "(none)";
      char chunk[256];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "(eof)";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // sigqueue carries value with the signal. The probe reports it as the custom code, so SIGRTMIN
  // with 252 gives "custom 252".
  void Queue(int sig, int value) const { ::sigqueue(pid_, sig, sigval{value}); }

  // Exit status of the probe (-1 when it did not end normally).
  int Wait() {
    int status = 0;
    pid_t pid = pid_;
    pid_ = -1;
    // Returns -1 when waitpid fails or the probe was ended by a signal, so only a normal exit
    // yields its status.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

struct Step {
  int signal;       // 0: none, only read
  int queuedValue;  // sent with sigqueue when not 0
  const char* expect;
};

void RunScript(const char* mode, const std::vector<Step>& steps) {
  Probe probe(mode);
  ASSERT_EQ(probe.Line(), "ready");
  for (const Step& s : steps) {
    // A step with a value uses sigqueue, and a step with only a signal uses kill. A null expect
    // reads nothing, so an ignored signal is shown only by the next expected line.
    if (s.signal && s.queuedValue) {
      probe.Queue(s.signal, s.queuedValue);
    } else if (s.signal) {
      probe.Signal(s.signal);
    }
    if (s.expect) {
      ASSERT_EQ(probe.Line(), s.expect) << "after signal " << s.signal;
    }
  }
  // After the script the probe must close its output and exit with status 0.
  EXPECT_EQ(probe.Line(), "(eof)");
  EXPECT_EQ(probe.Wait(), 0);
}

// Without a queued value the code is 128 plus the offset from SIGRTMIN: SIGRTMIN gives 128 and
// SIGRTMIN+3 gives 131.
TEST(ServiceHost, AutoStartPauseResumeCustomStop) {
  // Pending signals are taken lowest number first, so a signal that the state
  // ignores, followed by a real-time one, shows up as nothing before the
  // real-time signal's event.
  RunScript("auto", {
                        {0, 0, "start"},
                        {SIGUSR2, 0, nullptr},  // continue while running: ignored
                        {SIGRTMIN, 0, "custom 128"},
                        {SIGUSR1, 0, "pause"},
                        {SIGUSR1, 0, nullptr},  // pause while paused: ignored
                        {SIGRTMIN + 3, 0, "custom 131"},
                        {SIGUSR2, 0, "resume"},
                        {SIGRTMIN, 252, "custom 252"},
                        {SIGRTMIN + 1, 255, "custom 255"},
                        {SIGTERM, 0, "stop"},
                        {0, 0, "exit 0"},
                    });
}

TEST(ServiceHost, ManualStartWaitsForContinue) {
  RunScript("manual", {{SIGUSR2, 0, "start"}, {SIGINT, 0, "stop"}, {0, 0, "exit 0"}});
}

// Before start, pause and custom signals produce no line, and SIGTERM ends the probe with "exit 0"
// and no "stop" line.
TEST(ServiceHost, BeforeStartOnlyStopCounts) {
  RunScript("manual", {{SIGUSR1, 0, nullptr}, {SIGRTMIN, 0, nullptr}, {SIGTERM, 0, "exit 0"}});
}

// SIGPWR produces "shutdown", and the probe exits without a "stop" line.
TEST(ServiceHost, ShutdownEndsWithoutTheStopSteps) {
  RunScript("auto", {{0, 0, "start"}, {SIGPWR, 0, "shutdown"}, {0, 0, "exit 0"}});
}

// In this mode the shutdown step leaves the service paused, so SIGUSR1 does nothing and SIGUSR2
// resumes it.
TEST(ServiceHost, ShutdownThatPausesLeavesTheServicePaused) {
  RunScript("pausing", {{0, 0, "start"},
                        {SIGPWR, 0, "shutdown"},
                        {SIGUSR1, 0, nullptr},  // already paused: ignored
                        {SIGUSR2, 0, "resume"},
                        {SIGTERM, 0, "stop"},
                        {0, 0, "exit 0"}});
}

// In this mode the stop never completes. The process ends with status 3 and without an "exit"
// line.
TEST(ServiceHost, AStopThatCannotFinishEndsTheProcessWithItsCode) {
  Probe probe("stuck");
  ASSERT_EQ(probe.Line(), "ready");
  ASSERT_EQ(probe.Line(), "start");
  probe.Signal(SIGTERM);
  ASSERT_EQ(probe.Line(), "stop");
  EXPECT_EQ(probe.Line(), "(eof)") << "RunService does not return";
  EXPECT_EQ(probe.Wait(), 3);
}

class ServiceUnitTest : public ::testing::Test {
 protected:
  // NXR_SYSTEMD_DIR sends unit writes and lookups into the test folder.
  void SetUp() override { ::setenv("NXR_SYSTEMD_DIR", dir_.Path().c_str(), 1); }
  void TearDown() override { ::unsetenv("NXR_SYSTEMD_DIR"); }
  test::TestFolder dir_;
};

TEST_F(ServiceUnitTest, InstallWritesAUnitAndUninstallRemovesIt) {
  const ServiceDefinition def{"LexoraUpdSvc", "Nexarel Загрузка обновлений 100%", true, true, 2000};
  std::string message;
  EXPECT_FALSE(ServiceExists(def.name));
  // The program path contains a space, '$', a backslash, '%' and a quote. The expected unit quotes
  // the whole path, doubles '$' and '%', and escapes the backslash and the quote with backslashes.
  // '%' in the description is doubled too.
  ASSERT_TRUE(InstallService(def, "/opt/nx upd/bin/NXUpdApp$HOME\\%i\"", message)) << message;
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find('\n'), std::string::npos);
  EXPECT_TRUE(ServiceExists(def.name));
  EXPECT_EQ(test::TestFolder::Read(dir_ / "LexoraUpdSvc.service"),
            "[Unit]\n"
            "Description=Nexarel Загрузка обновлений 100%%\n"
            "\n[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/nx upd/bin/NXUpdApp$$HOME\\\\%%i\\\"\"\n"
            "KillSignal=SIGTERM\n"
            "Restart=on-failure\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");

  // A unit that already exists makes a second install fail.
  EXPECT_FALSE(InstallService(def, "/usr/bin/other", message));  // already there
  ASSERT_TRUE(UninstallService(def, message)) << message;
  EXPECT_FALSE(ServiceExists(def.name));
  EXPECT_FALSE(FileExists(dir_ / "LexoraUpdSvc.service"));
  // A second uninstall fails, and the folder must end up empty.
  EXPECT_FALSE(UninstallService(def, message));
  EXPECT_EQ(ListDirectory(dir_.Path()).size(), 0u);
}

// Names that are empty or contain '/', relative program paths, and paths with a newline are all
// refused with a message, and no file is written.
TEST_F(ServiceUnitTest, RefusesNamesAndPathsThatCouldEscape) {
  struct Case {
    const char* name;
    const char* program;
  } cases[] = {
      {"../evil", "/usr/bin/x"}, {"a/b", "/usr/bin/x"}, {"", "/usr/bin/x"},
      {"Good", "relative/x"},    {"Good", "/usr/bin/x\nExecStartPre=/bin/sh"},
  };
  for (const Case& c : cases) {
    std::string message;
    ServiceDefinition def{c.name, "x", true, true, 5000};
    EXPECT_FALSE(InstallService(def, c.program, message)) << c.name << " " << c.program;
    EXPECT_FALSE(message.empty());
    EXPECT_FALSE(ServiceExists(c.name));
  }
  EXPECT_EQ(ListDirectory(dir_.Path()).size(), 0u);
}

TEST_F(ServiceUnitTest, AMaskedUnitIsNotInstalledAndIsNotWrittenOver) {
  const ServiceDefinition def{"LexoraUpdSvc", "x", true, true, 2000};
  const std::string unit = dir_ / "LexoraUpdSvc.service";
  // A link to /dev/null masks a unit. ServiceExists reports false, install fails with a message
  // that says "masked", uninstall fails, and the link is left in place.
  ASSERT_EQ(::symlink("/dev/null", unit.c_str()), 0);
  EXPECT_FALSE(ServiceExists(def.name));
  std::string message;
  EXPECT_FALSE(InstallService(def, "/usr/bin/NXUpdApp", message));
  EXPECT_NE(message.find("masked"), std::string::npos) << message;
  EXPECT_FALSE(UninstallService(def, message));
  struct stat st;
  ASSERT_EQ(::lstat(unit.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// systemd's rule: the first folder that holds the unit's name decides, and
// a mask there hides whatever the folders below it hold.
TEST(SystemdUnits, TheFirstFolderWithTheNameDecides) {
  // The folders are searched in the order admin, runtime, vendor. Each has a trailing slash, so
  // FindUnit gets them in the form it is given elsewhere.
  test::TestFolder dir;
  const std::string admin = dir / "etc", runtime = dir / "run", vendor = dir / "lib";
  for (const std::string& d : {admin, runtime, vendor}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  const std::vector<std::string> folders{admin + "/", runtime + "/", vendor + "/"};
  auto unit = [](const std::string& folder, const char* name) { return folder + "/" + name + ".service"; };
  test::TestFolder::Write(unit(vendor, "Packaged"), "[Service]\nExecStart=/bin/true\n");
  test::TestFolder::Write(unit(vendor, "MaskedByLink"), "[Service]\nExecStart=/bin/true\n");
  ASSERT_EQ(::symlink("/dev/null", unit(admin, "MaskedByLink").c_str()), 0);
  test::TestFolder::Write(unit(vendor, "MaskedByEmptyFile"), "[Service]\nExecStart=/bin/true\n");
  // An empty file in a higher folder masks the vendor unit just as a /dev/null link does.
  test::TestFolder::Write(unit(runtime, "MaskedByEmptyFile"), "");
  test::TestFolder::Write(unit(admin, "Overridden"), "[Service]\nExecStart=/bin/false\n");
  test::TestFolder::Write(unit(vendor, "Overridden"), "[Service]\nExecStart=/bin/true\n");
  // A folder at the unit's name does not decide, so the vendor file below it is found.
  ASSERT_EQ(::mkdir(unit(admin, "FolderAtTheName").c_str(), 0755), 0);
  test::TestFolder::Write(unit(vendor, "FolderAtTheName"), "[Service]\nExecStart=/bin/true\n");
  // A dangling link does decide the lookup, but it counts as not installed.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), unit(admin, "Dangling").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;  // the deciding file, empty: none
    bool installed;
  } cases[] = {
      {"Packaged", unit(vendor, "Packaged"), true},
      {"MaskedByLink", unit(admin, "MaskedByLink"), false},
      {"MaskedByEmptyFile", unit(runtime, "MaskedByEmptyFile"), false},
      {"Overridden", unit(admin, "Overridden"), true},
      {"FolderAtTheName", unit(vendor, "FolderAtTheName"), true},
      {"Dangling", unit(admin, "Dangling"), false},
      {"Missing", "", false},
      {"../lib/Packaged", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // path is the deciding entry, or empty when none decides. Installed is true only for the cases
    // whose entry is a real unit file.
    const posix::UnitLookup found = posix::FindUnit(c.name, folders);
    EXPECT_EQ(found.path, c.path);
    EXPECT_EQ(found.Installed(), c.installed);
  }
}

// Control through systemctl, with a stand-in that knows the probe's process
// and speaks like the systemctl of Debian 12, which has no --kill-value.
class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is opened to others so that the script in it can be run by the unprivileged
    // account used in the root-only case.
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    ::setenv("NXR_SYSTEMCTL", (dir_ / "systemctl").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("NXR_SYSTEMCTL"); }
  // Writes an executable sh script that appends its arguments to "calls" and answers the MainPID
  // query with mainPid. It rejects any --kill-value call with an unrecognized-option error. It
  // turns "kill --signal=SIGRTMIN+n" into signal SIGRTMIN+n and "--signal=SIGname" into kill -s
  // name against mainPid, and exits 1 on anything else.
  void StandIn(pid_t mainPid) {
    test::TestFolder::Write(dir_ / "systemctl",
                            "#!/bin/sh\n"
                            "{ echo \"$*\" >>'" + dir_ / "calls" + "'; } 2>/dev/null\n"
                            "case \"$*\" in\n"
                            "  'show -p MainPID --value -- LexoraUpdSvc') echo " + std::to_string(mainPid) + " ;;\n"
                            "  *--kill-value*) echo \"systemctl: unrecognized option '$3'\" >&2; exit 1 ;;\n"
                            "  'kill --signal=SIGRTMIN+'*' -- LexoraUpdSvc') kill -$((" + std::to_string(SIGRTMIN) +
                                " + ${2#--signal=SIGRTMIN+})) " + std::to_string(mainPid) + " ;;\n"
                            "  'kill --signal=SIG'*' -- LexoraUpdSvc') kill -s \"${2#--signal=SIG}\" " +
                                std::to_string(mainPid) + " ;;\n"
                            "  *) exit 1 ;;\n"
                            "esac\n");
    ASSERT_EQ(::chmod((dir_ / "systemctl").c_str(), 0755), 0);
  }
  test::TestFolder dir_;
};

// The script is written only after "start", because the probe's pid must be known first.
TEST_F(ServiceControlTest, EveryCustomCodeArrivesWithoutKillValue) {
  Probe probe("auto");
  ASSERT_EQ(probe.Line(), "ready");
  ASSERT_EQ(probe.Line(), "start");
  StandIn(probe.Pid());
  struct Case {
    std::uint32_t control;
    const char* expect;
  } cases[] = {
      {252, "custom 252"}, {255, "custom 255"}, {254, "custom 254"}, {128, "custom 128"},
      {158, "custom 158"}, {159, "custom 159"}, {kServiceControlPause, "pause"}, {kServiceControlContinue, "resume"},
  };
  // Each code must arrive as the probe's matching line, which shows ControlService reaches the
  // process without --kill-value, through the kill forms the script understands.
  for (const Case& c : cases) {
    std::string message;
    EXPECT_TRUE(ControlService("LexoraUpdSvc", c.control, message)) << c.control << ": " << message;
    EXPECT_EQ(probe.Line(), c.expect) << c.control;
  }
  // No call to the script asked for --kill-value.
  EXPECT_EQ(test::TestFolder::Read(dir_ / "calls").find("kill-value"), std::string::npos);
  probe.Signal(SIGTERM);
  EXPECT_EQ(probe.Line(), "stop");
}

TEST_F(ServiceControlTest, AQueuedCodeNeedsAServiceThatRunsAndTheRightToSignalIt) {
  std::string message;
  // A MainPID of 0 means the service is not running, so ControlService refuses and says so.
  StandIn(0);
  EXPECT_FALSE(ControlService("LexoraUpdSvc", 252, message));
  EXPECT_NE(message.find("not running"), std::string::npos) << message;
  // A name with "../" is refused.
  EXPECT_FALSE(ControlService("../LexoraUpdSvc", 252, message));

  // Switching to another account needs root, so the rest is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to try it as another account";
  Probe probe("auto");
  ASSERT_EQ(probe.Line(), "ready");
  ASSERT_EQ(probe.Line(), "start");
  StandIn(probe.Pid());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string text;
    // Supplementary groups and the group are dropped before the user, because after setuid the
    // process could no longer change them.
    const bool sent = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                      ControlService("LexoraUpdSvc", 252, text);
    // The outcome goes back through the pipe as text, so the parent can check it after the forked
    // child exits.
    text = (sent ? "sent " : "refused ") + text;
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string reply;
  char chunk[512];
  // Reads until end of file, which comes when the child exits and its write end closes.
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  // The child must be refused with a message that starts "Not permitted" and mentions the control
  // file.
  EXPECT_EQ(reply.rfind("refused Not permitted", 0), 0u) << reply;
  EXPECT_NE(reply.find("control file"), std::string::npos) << reply;
  // The probe got nothing: its next event is the stop.
  probe.Signal(SIGTERM);
  EXPECT_EQ(probe.Line(), "stop");
}

}  // namespace
}  // namespace nxr::platform
