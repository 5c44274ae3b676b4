// The worker with its real downloaders against nginx serving a published
// update tree: the test's thread is the owner, running the owner loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "agent/engine/RegistrySettings.h"
#include "agent/engine/Common.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/TClassUpdAppThread.h"
#include "agent/shell/TDownloaderPair.h"
#include "platform/FileSystem.h"
#include "platform/OwnerLoop.h"
#include "support/Env.h"
#include "support/NginxFixture.h"
#include "support/UpdateTree.h"

namespace nxr::shell {
namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::uint32_t>;

bool Ends(std::uint32_t m) {
  switch (m) {
    case engine::WM_UPD_IDLE:
    case engine::WM_UPD_FAILED:
    case engine::WM_UPD_ALL_LOADED:
    case engine::WM_UPD_CANCELLED:
    case engine::WM_UPD_NO_CONNECTION:
    case engine::WM_UPD_NO_REGISTRY:
    case engine::WM_UPD_INCOMPLETE:
      return true;
    default:
      return false;
  }
}

class WorkerPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = platform::RegisterNotifyTarget([this](const platform::NotifyMessage& m, bool) {
      {
        std::lock_guard lock(mutex_);
        messages_.push_back(m.message);
      }
      loop_.Post([] {});  // the owner loop looks at the messages again
      return std::intptr_t{0};
    });
    dir_.MakeDir("upgrades");
    engine::StopRequested = false;
  }
  void TearDown() override {
    EndWorker(worker_);
    platform::UnregisterNotifyTarget(target_);
    engine::StopRequested = false;
    engine::WakeEvent.Reset();
  }

  void Install(const std::string& settings, const std::string& server, bool withIni = true,
               const std::string& upgrades = "upgrades") {
    dir_.MakeDir(upgrades);
    dir_.Write("settings.ini", settings);
    std::string reg = "[SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client]\nUpgradesFolder=" + (dir_ / upgrades) + "\n" +
                      "UpdateServer=" + server + "\n";
    if (withIni) reg += "IniFile=" + (dir_ / "settings.ini") + "\n";
    dir_.Write("registry.ini", reg);
  }
  void Create(const std::string& temp = "temp") {
    worker_ = std::make_unique<TClassUpdAppThread>(target_, dir_.MakeDir(temp), dir_ / "NXUpdApp",
                                                   DownloadersOn(loop_, engine::TDownloadTiming::Scaled(100ms)));
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }
  Messages Seen() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Runs the owner loop until a message that ends a pass has arrived (bounded).
  Messages RunPass() {
    EXPECT_TRUE(loop_.RunUntil(
        [&] {
          const auto m = Seen();
          return std::any_of(m.begin(), m.end(), Ends);
        },
        60s));
    Settle();
    return Seen();
  }
  // Runs the owner loop until the worker has handled everything posted to it
  // and the loop has run what was posted to it before.
  void Settle() {
    // The worker's queue is not the loop's: look at it between short runs.
    bool drained = false;
    for (int i = 0; i < 3000 && !(drained = worker_->QueueDrained()); ++i)
      loop_.RunUntil([&] { return worker_->QueueDrained(); }, 20ms);
    ASSERT_TRUE(drained);
    bool done = false;
    loop_.Post([&] { done = true; });
    ASSERT_TRUE(loop_.RunUntil([&] { return done; }, 60s));
  }
  std::int32_t State() {
    const std::string s = dir_.Read("upgrades/downloadstate.log");
    if (s.size() < 4) return 99;
    return static_cast<std::int32_t>(static_cast<std::uint8_t>(s[0]) | static_cast<std::uint8_t>(s[1]) << 8 |
                                     static_cast<std::uint8_t>(s[2]) << 16 | static_cast<std::uint8_t>(s[3]) << 24);
  }
  bool Has(const Messages& m, std::uint32_t msg) { return std::find(m.begin(), m.end(), msg) != m.end(); }

  test::TempDir dir_;
  test::ScopedEnv registry_{"NXR_REGISTRY_FILE", dir_ / "registry.ini"};
  platform::OwnerLoop loop_;
  platform::NotifyHandle target_ = 0;
  std::mutex mutex_;
  Messages messages_;
  std::unique_ptr<TClassUpdAppThread> worker_;
};

TEST_F(WorkerPassTest, ForcedPassInEachModeFetchesTheUpdate) {
  const std::string www = dir_.MakeDir("www");
  test::NginxFixture nginx(www);
  test::UpdateTree tree(NXUPD_PUBLISH_EXE, www, nginx.BaseUrl(), dir_.MakeDir("scratch"));
  const auto& u = tree.Publish({.id = 7, .size = 20000, .updver = 2, .partSize = 8192});

  struct Case {
    const char* settings;
    bool keptHttp;  // the downloader the pass used, as a stop afterwards tells
  } cases[] = {
      {"", false},  // mode 2: the manifest loads, so the XML downloader
      {"[AutoUpdate]\nenabled=0\n[AutoUpdateApp]\nenabled=1\n", false},
      {"[AutoUpdate]\nenabled=1\n[AutoUpdateApp]\nenabled=0\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // A fresh installation for each case.
    const std::string upgrades = "upgrades-" + std::to_string(&c - cases);
    Clear();
    Install(c.settings, nginx.BaseUrl(), true, upgrades);
    test::WriteDbState(dir_ / (upgrades + "/dbstate.xml"), {1});
    Create("temp-" + upgrades);
    worker_->Post(engine::UPD_CMD_START, 1);
    const Messages m = RunPass();
    EXPECT_TRUE(Has(m, engine::WM_UPD_READY)) << ::testing::PrintToString(m);
    EXPECT_EQ(m.front(), engine::WM_UPD_STARTED);
    // Also after the stop of the case before: a cancel of an earlier pass
    // does not cut this one short.
    EXPECT_TRUE(dir_.Read(upgrades + "/" + u.fileName) == u.data) << "the update assembled";
    Settle();

    // A stop by the kept mode: the HTTP downloader reports its cancel, the XML one does not.
    Clear();
    worker_->Post(engine::UPD_CMD_STOP);
    Settle();
    EXPECT_EQ(Has(Seen(), engine::WM_UPD_CANCELLED), c.keptHttp);
    EndWorker(worker_);
  }
}

TEST_F(WorkerPassTest, ModeTwoFallsBackToHttpThenToNoConnection) {
  const std::string www = dir_.MakeDir("www");
  test::NginxFixture nginx(www);
  // A manifest that answers but does not load as a document: only CanConnect succeeds.
  dir_.MakeDir("www/upload/update/xml");
  dir_.Write(std::string("www") + test::kManifestPath, "not a document");
  test::WriteDbState(dir_ / "upgrades/dbstate.xml", {1});
  Install("", nginx.BaseUrl());
  Create();
  worker_->Post(engine::UPD_CMD_START, 1);
  Messages m = RunPass();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.front(), engine::WM_UPD_STARTED);
  EXPECT_FALSE(Has(m, engine::WM_UPD_NO_CONNECTION)) << "the HTTP downloader ran the pass";
  Settle();
  messages_.clear();
  worker_->Post(engine::UPD_CMD_STOP);
  Settle();
  EXPECT_TRUE(Has(Seen(), engine::WM_UPD_CANCELLED)) << "the kept mode is the HTTP downloader's";
  EndWorker(worker_);

  // Nobody listens: state 5.
  const int closedPort = test::FreePort();
  messages_.clear();
  Install("", "127.0.0.1:" + std::to_string(closedPort));
  Create();
  worker_->Post(engine::UPD_CMD_START, 1);
  m = RunPass();
  EXPECT_EQ(m, (Messages{engine::WM_UPD_STARTED, engine::WM_UPD_ERROR_ICON, engine::WM_UPD_NO_CONNECTION}));
  EXPECT_EQ(State(), engine::kStateNoServer);
}

TEST_F(WorkerPassTest, NoRegistryValuesGiveState4) {
  Install("", "127.0.0.1:1", false);
  Create();
  worker_->Post(engine::UPD_CMD_START, 1);
  EXPECT_EQ(RunPass(), (Messages{engine::WM_UPD_NO_REGISTRY, engine::WM_UPD_ERROR_ICON}));
  EXPECT_EQ(State(), engine::kStateNoRegistry);
}

// A start while the HTTP downloader's pass runs leaves that pass alone: it
// keeps the folders it began with, even when the registry names others by
// then, and it is the only pass.
TEST_F(WorkerPassTest, AStartDuringAPassLeavesItsSettingsAlone) {
  const std::string www = dir_.MakeDir("www");
  test::NginxOptions options;
  options.port = test::FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(options.port);
  test::UpdateTree tree(NXUPD_PUBLISH_EXE, www, base, dir_.MakeDir("scratch"));
  const auto& u = tree.Publish({.id = 9, .size = 3 * 8192, .updver = 2, .partSize = 8192});
  // The second part comes slowly, so that the pass is still under way at the second start.
  options.slowPaths[u.partPaths.at(1)] = 8192;
  test::NginxFixture nginx(www, options);
  const std::string settings = "[AutoUpdate]\nenabled=1\n[AutoUpdateApp]\nenabled=0\n";
  test::WriteDbState(dir_ / "upgrades/dbstate.xml", {1});
  Install(settings, nginx.BaseUrl());
  Create();
  worker_->Post(engine::UPD_CMD_START, 1);
  ASSERT_TRUE(loop_.RunUntil([&] { return Has(Seen(), engine::WM_UPD_PROGRESS); }, 60s));
  Install(settings, nginx.BaseUrl(), true, "upgrades-other");
  worker_->Post(engine::UPD_CMD_START, 1);
  const Messages m = RunPass();
  EXPECT_EQ(std::count(m.begin(), m.end(), engine::WM_UPD_STARTED), 1) << ::testing::PrintToString(m);
  EXPECT_TRUE(Has(m, engine::WM_UPD_READY)) << ::testing::PrintToString(m);
  EXPECT_TRUE(dir_.Read("upgrades/" + u.fileName) == u.data) << "the update assembled where the pass began";
  EXPECT_EQ(State(), engine::kStateAllInPlace);
  EXPECT_FALSE(platform::FileExists(dir_ / "upgrades-other/downloadstate.log"));
}

TEST_F(WorkerPassTest, StopInTheMiddleOfAPassAndReload) {
  const std::string www = dir_.MakeDir("www");
  // Published for a port chosen first, then served with the parts slowed down.
  test::NginxOptions options;
  options.port = test::FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(options.port);
  test::UpdateTree tree(NXUPD_PUBLISH_EXE, www, base, dir_.MakeDir("scratch"));
  for (const auto& p : tree.Publish({.id = 9, .size = 200000, .updver = 2, .partSize = 16384}).partPaths)
    options.slowPaths[p] = 4096;
  test::NginxFixture nginx(www, options);
  test::WriteDbState(dir_ / "upgrades/dbstate.xml", {1});
  Install("[AutoUpdate]\nenabled=0\n[AutoUpdateApp]\nenabled=1\n", nginx.BaseUrl());
  Create();
  worker_->Post(engine::UPD_CMD_START, 1);
  // The first progress: the pass is under way (it clears the stop flag as it begins).
  ASSERT_TRUE(loop_.RunUntil([&] { return Has(Seen(), engine::WM_UPD_PROGRESS); }, 60s));
  // The owner's stop: flag and event first, then the command.
  engine::StopRequested = true;
  engine::WakeEvent.Set();
  worker_->Post(engine::UPD_CMD_STOP);
  const Messages m = RunPass();
  EXPECT_TRUE(Has(m, engine::WM_UPD_CANCELLED)) << "stopped";
  EXPECT_FALSE(Has(m, engine::WM_UPD_READY));
  Settle();
  engine::StopRequested = false;
  engine::WakeEvent.Reset();

  // A reload reads the changed settings and rebuilds the timers.
  EXPECT_TRUE(worker_->Schedule().IntervalMode);
  dir_.Write("settings.ini", "[DownloadTasks]\nt=T\n[T]\nTaskType=1\nHour=3\nMin=15\n");
  worker_->Post(engine::UPD_CMD_RELOAD);
  Settle();
  const auto s = worker_->Schedule();
  EXPECT_FALSE(s.IntervalMode);
  EXPECT_EQ(s.CronTexts, std::vector<std::string>{"0 15 3"});
  EXPECT_EQ(s.TimerCount, 1u);
}

}  // namespace
}  // namespace nxr::shell
