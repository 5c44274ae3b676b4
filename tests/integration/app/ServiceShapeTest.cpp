// The agent's service shape as a real process: the unit written by
// "-INSTALL", the service manager's notification socket played by the test,
// control-file commands and control signals.
#include <gtest/gtest.h>
#include <signal.h>

#include "AppHarness.h"

namespace nxr::test {
namespace {

// Fixture that installs the agent into a fresh Installation and starts it as a service, with
// NOTIFY_SOCKET pointing at a socket the test reads. Tests then drive it with control-file
// commands and signals, and check its notifications, its state and its exit code. Each test must
// call StartService first, because I() dereferences inst_, which stays null until then.
class ServiceShape : public ::testing::Test {
 protected:
  // A failed ASSERT here returns only from this helper, not from the test, so the test body still
  // runs after a failed start.
  void StartService(InstallationOptions o = {}) {
    inst_ = std::make_unique<Installation>(std::move(o));
    ASSERT_EQ(inst_->Run({"-INSTALL", "-SILENT"}, "install.log"), 0);
    ASSERT_TRUE(std::filesystem::exists(*inst_ / "systemd/LexoraUpdSvc.service"));
    notify_ = std::make_unique<NotifySocket>(*inst_ / "notify.sock");
    app_ = inst_->Start({}, {{"NOTIFY_SOCKET", notify_->Path()}}, "service.log");
    // Passing this wait means the service has told the socket it is ready, so later commands reach
    // a running service.
    ASSERT_TRUE(Eventually([&] { return notify_->Saw("READY=1"); })) << app_->Log();
  }
  Installation& I() { return *inst_; }

  std::unique_ptr<Installation> inst_;
  std::unique_ptr<NotifySocket> notify_;
  std::unique_ptr<Process> app_;
};

TEST_F(ServiceShape, UnitIsANotifyServiceThatStartsAtBoot) {
  StartService();
  const std::string unit = ReadAll(I() / "systemd/LexoraUpdSvc.service");
  EXPECT_NE(unit.find("Description=Nexarel Загрузка обновлений"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Type=notify"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos) << unit;
}

TEST_F(ServiceShape, StartCommandRunsAPassThatAssemblesTheUpdate) {
  StartService();
  I().Command(255);
  ASSERT_TRUE(Eventually([&] { return I().State() == 2; })) << app_->Log();
  // Checks that state 2 came from a finished assembly of update 2, not only from a changed state
  // value.
  EXPECT_TRUE(I().Assembled(2));
  EXPECT_TRUE(std::filesystem::exists(I() / "upgrades/upgradecomm.log"));
}

TEST_F(ServiceShape, ExitCommandIsIgnoredAndTheServiceGoesOn) {
  StartService();
  I().Command(253);
  I().Command(255);
  ASSERT_TRUE(Eventually([&] { return I().State() == 2; })) << app_->Log();
  // A zero wait returns -1 while the process still runs, so this shows that command 253 did not
  // end it.
  EXPECT_EQ(app_->Wait(std::chrono::milliseconds(0)), -1) << "the service ended";
}

TEST_F(ServiceShape, StopCommandCancelsASlowPass) {
  InstallationOptions o;
  o.slowParts = true;
  StartService(o);
  I().Command(255);
  ASSERT_TRUE(Eventually([&] { return I().State() == 1; })) << app_->Log();
  // Command 254 is sent only after state 1 is seen, so it lands while the slow pass is still
  // underway.
  I().Command(254);
  ASSERT_TRUE(Eventually([&] { return I().State() == 3; })) << app_->Log();
}

TEST_F(ServiceShape, PauseHoldsAQueuedStartUntilContinue) {
  StartService();
  app_->Signal(SIGUSR1);
  ASSERT_TRUE(Eventually([&] { return notify_->Saw("STATUS=paused"); })) << app_->Log();
  I().Command(255);
  // Long enough for a worker that is not held to have asked for the manifest.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Zero manifest requests to the server show that the queued start was held by the pause.
  EXPECT_EQ(I().Nginx().Requests(kManifestPath), 0);
  EXPECT_NE(I().State(), 2);
  app_->Signal(SIGUSR2);
  ASSERT_TRUE(Eventually([&] { return I().State() == 2; })) << app_->Log();
  EXPECT_TRUE(I().Assembled(2));
}

TEST_F(ServiceShape, StopDuringAPassReportsWhileStoppingAndEnds) {
  InstallationOptions o;
  o.slowParts = true;
  StartService(o);
  I().Command(255);
  ASSERT_TRUE(Eventually([&] { return I().State() == 1; })) << app_->Log();
  app_->Signal(SIGTERM);
  // The process must end by itself with exit code 0 within 60 seconds, even though a slow pass was
  // in progress.
  EXPECT_EQ(app_->Wait(std::chrono::milliseconds(60000)), 0) << app_->Log();
  EXPECT_TRUE(notify_->Saw("STOPPING=1"));
  EXPECT_TRUE(notify_->Saw("EXTEND_TIMEOUT_USEC="));
  EXPECT_TRUE(notify_->Saw("STATUS=stopped"));
}

}  // namespace
}  // namespace nxr::test
