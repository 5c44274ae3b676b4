// The downloaders' owner loop on Qt's event loop (the tray's GUI thread):
// work from other threads, timers and a bandwidth-limited transfer all run on
// the GUI thread between its own events, and an idle or paused transfer does
// not wake the loop over and over.
#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "agent/app/tray/TQtLoopDriver.h"
#include "platform/HttpClient.h"
#include "platform/OwnerLoop.h"
#include "unit/platform/TestHttpServer.h"

using namespace std::chrono_literals;
using nxr::platform::OwnerLoop;
using nxr::platform::OwnerLoopDriver;

namespace {

constexpr auto kBound = 30s;

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "qt-owner-loop-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// The Qt driver, counting the handlers it runs.
class CountingDriver final : public OwnerLoopDriver {
 public:
  explicit CountingDriver(std::atomic<long>& count) : inner_(nxr::app::MakeQtLoopDriver()), count_(count) {}
  void Post(Task fn) override { inner_->Post(Counted(std::move(fn))); }
  Id StartOneShot(std::chrono::milliseconds after, Task fn) override {
    return inner_->StartOneShot(after, Counted(std::move(fn)));
  }
  void CancelOneShot(Id id) override { inner_->CancelOneShot(id); }
  Id WatchDescriptor(int fd, bool forWrite, Task ready) override {
    return inner_->WatchDescriptor(fd, forWrite, Counted(std::move(ready)));
  }
  void CancelWatch(Id id) override { inner_->CancelWatch(id); }
  void ForgetDescriptor(int fd) override { inner_->ForgetDescriptor(fd); }
  bool RunOne(Clock::time_point deadline) override { return inner_->RunOne(deadline); }

 private:
  Task Counted(Task fn) {
    return [this, fn = std::move(fn)] {
      ++count_;
      fn();
    };
  }
  std::unique_ptr<OwnerLoopDriver> inner_;
  std::atomic<long>& count_;
};

TEST(QtOwnerLoop, WorkFromOtherThreadsAndTimersRunOnTheGuiThread) {
  App();
  OwnerLoop loop(nxr::app::MakeQtLoopDriver());
  std::vector<int> seen;
  bool allOnOwner = true;
  std::thread other([&] {
    for (int i = 0; i < 50; ++i)
      loop.Post([&, i] {
        allOnOwner = allOnOwner && loop.IsOwnerThread();
        seen.push_back(i);
      });
  });
  other.join();
  int ticks = 0;
  OwnerLoop::TimerId id = 0;
  id = loop.StartTimer(5ms, [&] {
    if (++ticks == 3) loop.StopTimer(id);
  });
  const OwnerLoop::TimerId stopped = loop.StartTimer(1ms, [&] { ADD_FAILURE() << "stopped timer ticked"; });
  loop.StopTimer(stopped);
  ASSERT_TRUE(loop.RunUntil([&] { return seen.size() == 50 && ticks == 3; }, kBound));
  EXPECT_TRUE(allOnOwner);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(loop.TimerRunning(id));
  // Nothing is due any more: a bounded wait ends at its bound, not at once.
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 50ms));
  EXPECT_EQ(ticks, 3);
}

TEST(QtOwnerLoop, LimitedTransferCompletesBetweenGuiEventsWithoutBusyWaking) {
  App();
  nxr::test::TestHttpServer server;
  std::string body(512 * 1024, 'x');
  for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
  server.Set("/part.xml", 200, body);

  std::atomic<long> handlers{0};
  OwnerLoop loop(std::make_unique<CountingDriver>(handlers));
  nxr::platform::HttpClient client(loop);
  nxr::platform::HttpSettings s;
  s.BandwidthLimit = 256 * 1024;  // about two seconds of pauses and resumes
  client.Configure(s);

  // A GUI event source of the same thread, as the window's would be.
  int guiTicks = 0;
  QTimer gui;
  QObject::connect(&gui, &QTimer::timeout, [&] { ++guiTicks; });
  gui.start(100);

  std::optional<nxr::platform::HttpResponse> got;
  bool completedOnOwner = false;
  client.Get(server.Url("/part.xml"), [&](nxr::platform::HttpResponse&& r) {
    completedOnOwner = loop.IsOwnerThread();
    got = std::move(r);
  });
  ASSERT_TRUE(loop.RunUntil([&] { return got.has_value(); }, kBound));
  gui.stop();
  EXPECT_EQ(got->StatusCode, 200) << got->Error;
  EXPECT_TRUE(got->Body == body);
  EXPECT_TRUE(completedOnOwner);
  EXPECT_GT(guiTicks, 0) << "the GUI's own events waited for the transfer";
  // Each handler moves the transfer on by a read or a resume: a loop that
  // polled a paused socket would run hundreds of thousands.
  std::printf("handlers run: %ld\n", handlers.load());
  EXPECT_LT(handlers.load(), 20000) << "handlers run for a 512 KiB transfer";
}

}  // namespace
