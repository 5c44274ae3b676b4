// The worker against a recording engine and a recording notify target.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agent/engine/Common.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/TClassUpdAppThread.h"
#include "common/ByteStream.h"
#include "unit/agent/shell/ShellTestUtil.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace nxr::shell {
namespace {

using namespace std::chrono_literals;

// What the worker did, one line each: its engine calls and ("post ...") the
// messages it posted to its target. On Linux the target's sink runs on the
// worker's thread, so the lines are in the order things happened. On Windows
// the messages come through a message queue and reach the journal in their
// own order but not in step with the engine calls: there the two orders are
// compared apart.
struct Lines : std::vector<std::string> {
  using std::vector<std::string>::vector;
  Lines(std::vector<std::string> v) : std::vector<std::string>(std::move(v)) {}
};
bool operator==(const Lines& a, const Lines& b) {
#ifdef _WIN32
  auto split = [](const Lines& l) {
    std::pair<std::vector<std::string>, std::vector<std::string>> parts;
    for (const auto& line : l) (line.rfind("post ", 0) == 0 ? parts.first : parts.second).push_back(line);
    return parts;
  };
  return split(a) == split(b);
#else
  return static_cast<const std::vector<std::string>&>(a) == static_cast<const std::vector<std::string>&>(b);
#endif
}

// Ends a journal's lines on Windows: posted from the test's thread after the
// worker's own posts, it reaches the target after them.
constexpr std::uint32_t kSentinel = 0xBFFF;

// Everything the worker did, in order, as text.
class Journal {
 public:
  void Add(const std::string& line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    cv_.notify_all();
  }
  // Waits (bounded) for a line, then returns all lines so far but the sentinel.
  Lines WaitFor(const std::string& line) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 20s, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    Lines out;
    for (const auto& l : lines_)
      if (l != "sentinel") out.push_back(l);
    return out;
  }
  Lines All() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct FakeEngine : TUpdateEngine {
  Journal& journal;
  bool manifest, connect;
  std::atomic<bool> busy[2] = {false, false};
  engine::TLocationInfo locations;
  engine::TProxyParams proxy;
  std::int32_t limit = -1;
  // The owner's stop (flag first, as the owners set it) during the manifest probe.
  bool stopDuringProbe = false;

  FakeEngine(Journal& j, bool m, bool c) : journal(j), manifest(m), connect(c) {}
  void SetLocations(const engine::TLocationInfo& l) override { locations = l; }
  void SetHttpConnection(const engine::TProxyParams& p, std::int32_t l) override {
    proxy = p;
    limit = l;
  }
  bool Busy(Downloader which) const override { return busy[which]; }
  bool ManifestReachable() override {
    journal.Add("probe manifest");
    if (stopDuringProbe) engine::StopRequested = true;
    return manifest;
  }
  bool CanConnect() override {
    journal.Add("probe connect");
    return connect;
  }
  // A probe met a refused certificate: the downloader ends the pass itself.
  bool certificateRefused = false;
  bool EndProbesOnCertificate() override {
    journal.Add("end on certificate");
    return certificateRefused;
  }
  void Start(Downloader which, bool ignoreState) override {
    journal.Add(std::string(which == Xml ? "start xml" : "start http") + (ignoreState ? " ignore" : ""));
  }
  void StopXml() override { journal.Add("stop xml"); }
  void AbortHttp() override { journal.Add("abort http"); }
};

const char* MessageName(std::uint32_t m) {
  switch (m) {
    case engine::WM_UPD_STARTED: return "STARTED";
    case engine::WM_UPD_ERROR_ICON: return "ERROR_ICON";
    case engine::WM_UPD_NO_REGISTRY: return "NO_REGISTRY";
    case engine::WM_UPD_NO_CONNECTION: return "NO_CONNECTION";
    case engine::WM_UPD_CANCELLED: return "CANCELLED";
    default: return "OTHER";
  }
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sink = [this](const platform::NotifyMessage& m, bool) {
      journal_.Add(m.message == kSentinel ? std::string("sentinel") : std::string("post ") + MessageName(m.message));
      return std::intptr_t{0};
    };
#ifdef _WIN32
    // The target is a window of a thread of its own that pumps its queue.
    std::promise<std::pair<platform::NotifyHandle, DWORD>> ready;
    pump_ = std::thread([&ready, sink] {
      const platform::NotifyHandle target = platform::RegisterNotifyTarget(sink);
      ready.set_value({target, ::GetCurrentThreadId()});
      MSG m;
      while (::GetMessageW(&m, nullptr, 0, 0) > 0) ::DispatchMessageW(&m);
      platform::UnregisterNotifyTarget(target);
    });
    std::tie(target_, pumpThread_) = ready.get_future().get();
#else
    target_ = platform::RegisterNotifyTarget(sink);
#endif
  }
  void TearDown() override {
    EndWorker(worker_);
#ifdef _WIN32
    ::PostThreadMessageW(pumpThread_, WM_QUIT, 0, 0);
    pump_.join();
#else
    platform::UnregisterNotifyTarget(target_);
#endif
  }
  void Create(bool manifest = true, bool connect = true, int day = 1, std::vector<int> draws = {2, 30}) {
    auto answers = std::make_shared<std::vector<int>>(std::move(draws));
    TClassUpdAppThread::TEnvironment env{
        [answers](int lo, int) {
          if (answers->empty()) return lo;
          const int v = answers->front();
          answers->erase(answers->begin());
          return v;
        },
        [day] { return day; }};
    worker_ = std::make_unique<TClassUpdAppThread>(
        target_, "", "/opt/nx/NXUpdApp.exe",
        [&, manifest, connect](platform::NotifyHandle) {
          auto e = std::make_unique<FakeEngine>(journal_, manifest, connect);
          engine_ = e.get();
          return e;
        },
        env);
  }
  // Runs a command and returns what the worker did for it.
  Lines Command(std::int32_t cmd, std::intptr_t lParam = 0) {
    journal_.Clear();
    worker_->Post(cmd, lParam);
    return Drained();
  }
  // Waits (bounded) until the worker has handled every message posted to it
  // (on Windows: and its target every message the worker posted).
  Lines Drained() {
    for (int i = 0; i < 4000 && !worker_->QueueDrained(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(worker_->QueueDrained());
#ifdef _WIN32
    platform::PostToNotifyTarget(target_, kSentinel, 0, 0);
    return journal_.WaitFor("sentinel");
#else
    return journal_.All();
#endif
  }
  std::pair<std::int32_t, std::int32_t> DownloadState() {
    auto bytes = inst_.Dir().Read("upgrades/downloadstate.log");
    if (bytes.size() != 32) return {99, 99};
    ByteStream s(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    const std::int32_t state = s.ReadI32();
    return {state, s.ReadI32()};
  }

  test::AgentInstallation inst_;
  Journal journal_;
  platform::NotifyHandle target_ = 0;
  FakeEngine* engine_ = nullptr;
  std::unique_ptr<TClassUpdAppThread> worker_;
#ifdef _WIN32
  std::thread pump_;
  DWORD pumpThread_ = 0;
#endif
};

#ifdef _WIN32
const char* const kSep = "\\";
#else
const char* const kSep = "/";
#endif

TEST_F(WorkerTest, ForcedPassInEachMode) {
  struct Case {
    const char* settings;
    bool manifest, connect;
    Lines expected;
    std::pair<std::int32_t, std::int32_t> state;  // {99, 99}: no state written
  } cases[] = {
      {"[AutoUpdate]\nenabled=0\n[AutoUpdateApp]\nenabled=1\n", false, false, {"start xml"}, {99, 99}},
      {"[AutoUpdate]\nenabled=1\n[AutoUpdateApp]\nenabled=0\n", false, false, {"start http"}, {99, 99}},
      {"", true, true, {"post STARTED", "probe manifest", "start xml"}, {99, 99}},
      {"[UpdateItem]\nIgnoreState=1\n", false, true,
       {"post STARTED", "probe manifest", "probe connect", "start http ignore"}, {99, 99}},
      {"", false, false,
       {"post STARTED", "probe manifest", "probe connect", "end on certificate", "post ERROR_ICON",
        "post NO_CONNECTION"},
       {engine::kStateNoServer, -1}},
      {"[AutoUpdate]\nenabled=0\n[AutoUpdateApp]\nenabled=0\n", true, true,
       {"post STARTED", "probe manifest", "start xml"}, {99, 99}},  // not enabled, but forced
  };
  for (const auto& c : cases) {
    inst_.Complete(c.settings);
    inst_.Dir().Write("upgrades/downloadstate.log", "");
    Create(c.manifest, c.connect);
    EXPECT_EQ(Command(engine::UPD_CMD_START, 1), c.expected) << c.settings;
    EXPECT_EQ(DownloadState(), c.state) << c.settings;
    EXPECT_EQ(engine_->locations.DownloadStateFile, inst_.Upgrades() + kSep + "downloadstate.log");
    EXPECT_EQ(engine_->locations.LogFile, "/opt/nx/NXUpdApp.log");
    EndWorker(worker_);
  }
}

TEST_F(WorkerTest, ProbesThatMetARefusedCertificateLeaveThePassToItsDownloader) {
  inst_.Complete("");
  inst_.Dir().Write("upgrades/downloadstate.log", "");
  Create(false, false);
  engine_->certificateRefused = true;
  EXPECT_EQ(Command(engine::UPD_CMD_START, 1),
            (Lines{"post STARTED", "probe manifest", "probe connect", "end on certificate"}));
  EXPECT_EQ(DownloadState(), std::make_pair(99, 99)) << "not \"no server\": the downloader wrote its own state";
}

TEST_F(WorkerTest, MissingRegistryValuesGiveState4) {
  inst_.Complete("");
  inst_.SetRegistry(inst_.Upgrades(), "");  // no IniFile
  Create();
  EXPECT_EQ(Command(engine::UPD_CMD_START, 1), (Lines{"post NO_REGISTRY", "post ERROR_ICON"}));
  EXPECT_EQ(DownloadState(), std::make_pair(engine::kStateNoRegistry, -1));
  EXPECT_EQ(worker_->Schedule().TimerCount, 0u) << "no paths at schedule time: no timers";
}

// A start that comes while a pass runs leaves that pass alone: its folders
// are not looked up again (nor their holds dropped and taken anew), so not
// even registry values gone meanwhile touch it or its record.
TEST_F(WorkerTest, AStartDuringAPassLeavesItsFoldersAndRecordAlone) {
  inst_.Complete("");
  Create();
  inst_.SetRegistry(inst_.Upgrades(), "");  // no IniFile from now on
  for (const auto which : {TUpdateEngine::Xml, TUpdateEngine::Http}) {
    engine_->busy[which] = true;
    EXPECT_EQ(Command(engine::UPD_CMD_START, 1), Lines{});
    EXPECT_EQ(DownloadState(), std::make_pair(99, 99)) << "no record written over the running pass's";
    engine_->busy[which] = false;
  }
  EXPECT_EQ(Command(engine::UPD_CMD_START, 1), (Lines{"post NO_REGISTRY", "post ERROR_ICON"}));
}

TEST_F(WorkerTest, AutomaticStartNeedsEnabledAndIdleDownloaders) {
  inst_.Complete("[AutoUpdate]\nenabled=0\n[AutoUpdateApp]\nenabled=0\n");
  Create();
  EXPECT_EQ(Command(engine::UPD_CMD_START, 0), Lines{});
  EXPECT_EQ(worker_->Schedule().TimerCount, 0u);

  inst_.Complete("[AutoUpdate]\nenabled=1\n[AutoUpdateApp]\nenabled=0\n[HTTP]\nBandwidthLimit=2\n"
                 "[ProxyParams]\nuseproxy=1\nserver=px\nport=3128\n");
  engine_->limit = -1;
  engine_->proxy = engine::TProxyParams();
  engine_->locations = engine::TLocationInfo();
  for (const auto which : {TUpdateEngine::Xml, TUpdateEngine::Http}) {
    engine_->busy[which] = true;
    EXPECT_EQ(Command(engine::UPD_CMD_START, 1), Lines{}) << "the pass in progress goes on";
    // ... and keeps the settings it runs with.
    EXPECT_EQ(engine_->limit, -1);
    EXPECT_EQ(engine_->proxy.Server, "");
    EXPECT_EQ(engine_->locations.DownloadStateFile, "");
    engine_->busy[which] = false;
  }
  EXPECT_EQ(Command(engine::UPD_CMD_START, 0), Lines{"start http"});
  EXPECT_EQ(engine_->limit, 2048);
  EXPECT_EQ(engine_->proxy.Server, "px");
  EXPECT_EQ(engine_->proxy.Port, 3128);
  EXPECT_EQ(Command(9999), Lines{}) << "unknown commands are ignored";
}

// A stop or a pause while mode 2 probes the server ends the pass as a
// cancelled one, whatever the probes found; a stop from before the pass does
// not count.
TEST_F(WorkerTest, StopDuringTheProbesIsACancel) {
  struct Case {
    bool manifest, connect, stopDuringProbe, stopBefore;
    Lines expected;
    std::pair<std::int32_t, std::int32_t> state;
  } cases[] = {
      {false, false, true, false, {"post STARTED", "probe manifest", "post CANCELLED"}, {engine::kStateCancelled, -1}},
      {false, true, true, false, {"post STARTED", "probe manifest", "post CANCELLED"}, {engine::kStateCancelled, -1}},
      {true, true, true, false, {"post STARTED", "probe manifest", "post CANCELLED"}, {engine::kStateCancelled, -1}},
      {false, true, false, true, {"post STARTED", "probe manifest", "probe connect", "start http"}, {99, 99}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.expected));
    inst_.Complete("");
    inst_.Dir().Write("upgrades/downloadstate.log", "");
    Create(c.manifest, c.connect);
    Command(engine::UPD_CMD_RELOAD);
    engine_->stopDuringProbe = c.stopDuringProbe;
    engine::StopRequested = c.stopBefore;
    EXPECT_EQ(Command(engine::UPD_CMD_START, 1), c.expected);
    EXPECT_EQ(DownloadState(), c.state);
    EndWorker(worker_);
    engine::StopRequested = false;
  }
}

TEST_F(WorkerTest, StopFollowsTheKeptMode) {
  inst_.Complete("");
  Create(true, true);
  journal_.Clear();
  worker_->Post(engine::UPD_CMD_STOP);  // no pass has chosen yet: both
  EXPECT_EQ(journal_.WaitFor("abort http"), (Lines{"stop xml", "abort http"}));
  EXPECT_EQ(Command(engine::UPD_CMD_START, 1), (Lines{"post STARTED", "probe manifest", "start xml"}));
  journal_.Clear();
  worker_->Post(engine::UPD_CMD_STOP);
  worker_->Post(engine::UPD_CMD_RELOAD);  // reads the settings afresh: mode 2 again
  worker_->Post(engine::UPD_CMD_STOP);
  EXPECT_EQ(journal_.WaitFor("abort http"), (Lines{"stop xml", "stop xml", "abort http"}));
}

TEST_F(WorkerTest, ScheduleFromTasksOrInterval) {
  // Neither tasks nor an interval: the interval drawn at creation (2 h 30 min
  // from the draws) stays across rebuilds.
  inst_.Complete("");
  Create();
  Command(engine::UPD_CMD_RELOAD);
  Command(engine::UPD_CMD_RELOAD);
  auto s = worker_->Schedule();
  EXPECT_TRUE(s.IntervalMode);
  EXPECT_EQ(s.IntervalMs, 2 * 3600000 + 30 * 60000);
  EXPECT_EQ(s.TimerCount, 1u);

  inst_.Dir().Write("settings.ini", "[UpdateInterval]\nHour=0\nMin=30\n");
  Command(engine::UPD_CMD_RELOAD);
  s = worker_->Schedule();
  EXPECT_TRUE(s.IntervalMode);
  EXPECT_EQ(s.IntervalMs, 30 * 60000);
  EXPECT_EQ(s.TimerCount, 1u);

  // Tasks replace the interval on a reload.
  inst_.Dir().Write("settings.ini", "[DownloadTasks]\na=T1\nb=T2\n[T1]\nTaskType=1\nHour=14\nMin=05\n"
                                    "[T2]\nTaskType=2\nWeekDays=1,4\nHour=9\nMin=0\n");
  Command(engine::UPD_CMD_RELOAD);
  s = worker_->Schedule();
  EXPECT_FALSE(s.IntervalMode);
  EXPECT_EQ(s.CronTexts, (std::vector<std::string>{"0 05 14", "0 0 9 * * 1,4"}));
  EXPECT_EQ(s.TimerCount, 2u);

  // Automatic passes switched off: no timers at all.
  inst_.Dir().Write("settings.ini", "[AutoUpdate]\nenabled=0\n[AutoUpdateApp]\nenabled=0\n");
  Command(engine::UPD_CMD_RELOAD);
  EXPECT_EQ(worker_->Schedule().TimerCount, 0u);
}

TEST_F(WorkerTest, TickKeepsToTheDaysOfTheInstallation) {
  struct Case {
    const char* settings;
    int day;
    bool passes;
  } cases[] = {
      {"[SN]\nvalue=7\n", 13, true},
      {"[SN]\nvalue=7\n", 14, false},
      {"[SN]\nvalue=8\n", 14, true},
      {"[SN]\nvalue=8\n[DownloadTasks]\nt=T\n[T]\nTaskType=1\nHour=1\nMin=1\n", 13, true},  // tasks: no parity
  };
  for (const auto& c : cases) {
    inst_.Complete(c.settings);
    Create(true, true, c.day);
    Command(engine::UPD_CMD_RELOAD);
    journal_.Clear();
    worker_->Tick();
    const auto lines = Drained();
    const bool started = std::find(lines.begin(), lines.end(), "start xml") != lines.end();
    EXPECT_EQ(started, c.passes) << c.settings << " day " << c.day;
    EndWorker(worker_);
  }
  // Busy downloaders: the tick does nothing.
  inst_.Complete("[SN]\nvalue=7\n");
  Create(true, true, 13);
  engine_->busy[TUpdateEngine::Http] = true;
  journal_.Clear();
  worker_->Tick();
  engine_->busy[TUpdateEngine::Http] = false;
  EXPECT_EQ(Drained(), Lines{});
}

TEST_F(WorkerTest, EnsureWorkerReplacesOnlyAnEndedWorker) {
  inst_.Complete("");
  int created = 0;
  auto create = [&] {
    ++created;
    return std::make_unique<TClassUpdAppThread>(0, "", "/x/y.exe", [&](platform::NotifyHandle) {
      return std::make_unique<FakeEngine>(journal_, true, true);
    });
  };
  std::unique_ptr<TClassUpdAppThread> w;
  EnsureWorker(w, create);
  EnsureWorker(w, create);
  EXPECT_EQ(created, 1);
  TClassUpdAppThread* first = w.get();
  first->Terminate();
  for (int i = 0; i < 1000 && !first->Ended(); ++i) std::this_thread::sleep_for(5ms);
  EnsureWorker(w, create);
  EXPECT_EQ(created, 2);
  EXPECT_TRUE(w->Post(engine::UPD_CMD_START, 1)) << "the new worker's queue exists at once";
  EndWorker(w);
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace nxr::shell
