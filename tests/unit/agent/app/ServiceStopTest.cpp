// The service's stop against a worker whose pass ends on the stop request,
// and one whose pass never ends: the second is given up after the stop bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "agent/app/TLexoraUpdSvc.h"
#include "agent/engine/store/StateFiles.h"
#include "agent/engine/Common.h"
#include "agent/engine/WindowMessages.h"
#include "common/ByteStream.h"
#include "unit/agent/shell/ShellTestUtil.h"

namespace nxr::app {
namespace {

using namespace std::chrono_literals;

// An XML pass that records itself in progress and then runs until it sees the
// stop request (when it obeys it) or the test releases it.
struct PassEngine : shell::TUpdateEngine {
  bool obeysStop;
  std::shared_future<void> released;
  std::promise<void>& started;
  engine::TLocationInfo locations;

  PassEngine(bool obeys, std::shared_future<void> r, std::promise<void>& s)
      : obeysStop(obeys), released(std::move(r)), started(s) {}
  void SetLocations(const engine::TLocationInfo& l) override { locations = l; }
  void SetHttpConnection(const engine::TProxyParams&, std::int32_t) override {}
  bool Busy(Downloader) const override { return false; }
  bool ManifestReachable() override { return true; }
  bool CanConnect() override { return true; }
  void Start(Downloader, bool) override {
    engine::WriteDownloadState(locations.DownloadStateFile, engine::kStateProgress, 7, 100, 1000);
    started.set_value();
    while (released.wait_for(5ms) != std::future_status::ready)
      if (obeysStop && engine::StopRequested) return;
  }
  void StopXml() override {}
  void AbortHttp() override {}
};

TEST(UpdServiceStop, AWorkerThatDoesNotEndIsGivenUpAtTheBound) {
  const struct {
    const char* what;
    bool obeysStop;
    std::chrono::milliseconds bound;
    bool givenUp;
    std::int32_t state;  // of the download state record afterwards
  } cases[] = {
      {"pass that ends on the stop", true, 20s, false, engine::kStateProgress},
      {"pass that never ends", false, 300ms, true, engine::kStateCancelled},
  };
  for (const auto& c : cases) {
    test::AgentInstallation inst;
    // Only the XML downloader is enabled: a forced start runs its pass at once.
    inst.Complete("[AutoUpdate]\nenabled=0\n[AutoUpdateApp]\nenabled=1\n");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    std::atomic<int> giveUps{0};
    std::string reason;

    std::promise<platform::OwnerLoop*> made;
    std::thread mainThread([&made] {
      platform::OwnerLoop loop;
      made.set_value(&loop);
      loop.Run();
    });
    platform::OwnerLoop& loop = *made.get_future().get();
    {
      TStopBound stop;
      stop.Bound = c.bound;
      stop.GiveUp = [&](const std::string& r) {
        reason = r;
        ++giveUps;
        release.set_value();  // what ending the process would have done to the pass
      };
      TLexoraUpdSvc service(
          loop, "/opt/nx/NXUpdApp.exe",
          [&](platform::NotifyHandle) { return std::make_unique<PassEngine>(c.obeysStop, released, started); }, 0,
          stop);
      service.Start();
      service.Custom(static_cast<std::uint32_t>(engine::UPD_CMD_START));
      ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready) << c.what;

      auto stopped = std::async(std::launch::async, [&] { service.Stop(); });
      if (stopped.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << c.what << ": the stop hangs";
        if (giveUps == 0) release.set_value();
      }
      stopped.get();
    }
    loop.Stop();
    mainThread.join();

    EXPECT_EQ(giveUps.load(), c.givenUp ? 1 : 0) << c.what;
    if (c.givenUp) {
      EXPECT_NE(reason.find("did not end within 300 ms"), std::string::npos) << reason;
      EXPECT_NE(reason.find("recorded as cancelled"), std::string::npos) << reason;
    }
    const std::string record = inst.Dir().Read("upgrades/downloadstate.log");
    ASSERT_EQ(record.size(), 32u) << c.what;
    ByteStream s(std::vector<std::uint8_t>(record.begin(), record.end()));
    EXPECT_EQ(s.ReadI32(), c.state) << c.what;
    EXPECT_EQ(s.ReadI32(), 7) << c.what;
    EXPECT_EQ(s.ReadI64(), 1000) << c.what;
    EXPECT_EQ(s.ReadI64(), 100) << c.what;
  }
}

}  // namespace
}  // namespace nxr::app
