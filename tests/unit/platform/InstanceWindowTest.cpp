/*
 * Tests the instance window, a handle with a message loop that other threads reach by
 * SendInstanceMessage and that is only visible within the session named by NXR_SESSION_ID, plus a
 * named shared block. The fixture gives each test a random session, and LoopThread runs a window's
 * loop on a thread of its own, quitting and joining it on destruction. The tests cover where the
 * handler runs, the order of Post and Quit, a handler sending to its own window, zero answers from
 * unreachable windows, isolation by session and by user, and how long a shared block lives.
 */
#include "platform/InstanceWindow.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <random>
#include <thread>

namespace nxr::platform {
namespace {

class InstanceWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh random session per test keeps one test's windows out of another's lookups, since
    // windows of another session are invisible.
    session_ = "w" + std::to_string(std::random_device{}());
    ::setenv("NXR_SESSION_ID", session_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("NXR_SESSION_ID"); }
  std::string session_;
};

// A window whose loop runs on a thread of its own for the life of the object.
class LoopThread {
 public:
  // window_ is declared before thread_, so it exists before the loop thread starts using it.
  explicit LoopThread(MessageHandler handler) : window_(std::move(handler)) {
    thread_ = std::thread([this] { window_.RunMessageLoop(); });
  }
  // Quit then join, so the loop has ended before window_ is destroyed.
  ~LoopThread() {
    window_.Quit();
    thread_.join();
  }
  InstanceWindow& Window() { return window_; }
  std::thread::id LoopThreadId() const { return thread_.get_id(); }

 private:
  InstanceWindow window_;
  std::thread thread_;
};

TEST_F(InstanceWindowTest, SendRunsTheHandlerOnTheLoopThreadAndReturnsItsResult) {
  std::atomic<bool> onLoopThread{false};
  std::thread::id loopId;
  // The handler runs only when a message is sent, which happens after loopId is set.
  LoopThread loop([&](std::uint32_t msg, std::uint32_t w, std::int32_t l) -> std::int32_t {
    onLoopThread = std::this_thread::get_id() == loopId;
    // Any other message returns msg + w + l: 0x403 + 7 - 1000 = 34, and 1 + 2 + 3 = 6.
    if (msg == 1209 && w == 0) return 31560;
    return static_cast<std::int32_t>(msg + w) + l;
  });
  loopId = loop.LoopThreadId();
  const WindowHandle h = loop.Window().Handle();
  ASSERT_NE(h, 0u);
  EXPECT_TRUE(IsInstanceWindow(h));
  EXPECT_EQ(SendInstanceMessage(h, 1209, 0, 0), 31560);
  EXPECT_TRUE(onLoopThread);
  EXPECT_EQ(SendInstanceMessage(h, 0x403, 7, -1000), 0x403 + 7 - 1000);
  // A probe that connects and says nothing does not disturb the loop.
  EXPECT_TRUE(IsInstanceWindow(h));
  EXPECT_EQ(SendInstanceMessage(h, 1, 2, 3), 6);
}

TEST_F(InstanceWindowTest, PostAndQuitWorkFromAnyThreadAndFromTheLoop) {
  InstanceWindow window([](std::uint32_t, std::uint32_t, std::int32_t) { return 0; });
  std::promise<std::thread::id> ran;
  window.Post([&] { ran.set_value(std::this_thread::get_id()); });
  window.Post([&] { window.Quit(); });
  // Both posted tasks run on this thread, inside RunMessageLoop, before the posted Quit ends it.
  window.RunMessageLoop();  // returns through the posted Quit
  EXPECT_EQ(ran.get_future().get(), std::this_thread::get_id());

  // Quit before the loop runs still ends it, after the work already posted.
  int count = 0;
  window.Post([&] { ++count; });
  window.Quit();
  window.RunMessageLoop();
  EXPECT_EQ(count, 1);

  // A Quit from another thread ends the loop running here, whether it comes before or after the
  // loop starts.
  std::thread other([&] { window.Quit(); });
  window.RunMessageLoop();
  other.join();
}

TEST_F(InstanceWindowTest, HandlerMaySendToItsOwnWindow) {
  WindowHandle self = 0;
  InstanceWindow window([&](std::uint32_t msg, std::uint32_t, std::int32_t) -> std::int32_t {
    // The inner send reaches the same loop while it is inside the handler and gets 41, so the
    // outer send sees 42 rather than hanging.
    if (msg == 1) return SendInstanceMessage(self, 2, 0, 0, 2000) + 1;
    return 41;
  });
  self = window.Handle();
  std::thread loop([&] { window.RunMessageLoop(); });
  EXPECT_EQ(SendInstanceMessage(self, 1, 0, 0), 42);
  window.Quit();
  loop.join();
}

TEST_F(InstanceWindowTest, UnreachableWindowsAnswerZero) {
  EXPECT_EQ(SendInstanceMessage(0, 1, 2, 3), 0);
  EXPECT_FALSE(IsInstanceWindow(0));

  WindowHandle gone;
  {
    InstanceWindow window([](std::uint32_t, std::uint32_t, std::int32_t) { return 5; });
    gone = window.Handle();
    EXPECT_TRUE(IsInstanceWindow(gone));
  }
  EXPECT_FALSE(IsInstanceWindow(gone));
  // A destroyed window's handle answers 0 within the given wait, as an idle window does below.
  EXPECT_EQ(SendInstanceMessage(gone, 1, 0, 0, 1000), 0);

  // A window that exists but never runs its loop: the sender gives up in time.
  InstanceWindow idle([](std::uint32_t, std::uint32_t, std::int32_t) { return 5; });
  EXPECT_EQ(SendInstanceMessage(idle.Handle(), 1, 0, 0, 200), 0);
}

TEST_F(InstanceWindowTest, WindowsOfAnotherSessionAreInvisible) {
  LoopThread loop([](std::uint32_t, std::uint32_t, std::int32_t) { return 9; });
  const WindowHandle h = loop.Window().Handle();
  ::setenv("NXR_SESSION_ID", (session_ + "x").c_str(), 1);
  EXPECT_FALSE(IsInstanceWindow(h));
  EXPECT_EQ(SendInstanceMessage(h, 1, 0, 0, 1000), 0);
  ::setenv("NXR_SESSION_ID", session_.c_str(), 1);
  EXPECT_EQ(SendInstanceMessage(h, 1, 0, 0), 9);
}

TEST_F(InstanceWindowTest, MessagesFromAnotherUserAreRefused) {
  // Dropping to another user needs root; without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  std::atomic<int> calls{0};
  LoopThread loop([&](std::uint32_t, std::uint32_t, std::int32_t) {
    ++calls;
    return 9;
  });
  // The helper drops to another user, finds the name under our uid and tries
  // to send, through the library and through a bare socket.
  const std::string cmd = std::string(NXR_SERVICE_PROBE) + " send-as-nobody " +
                          std::to_string(loop.Window().Handle());
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, out) != nullptr;
  EXPECT_EQ(::pclose(out), 0);
  ASSERT_TRUE(got);
  // The helper's report must show 0 for every attempt it made, and calls stays 0: the handler
  // never ran for the other user.
  EXPECT_STREQ(line, "result 0 window 0 raw 0\n");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(SendInstanceMessage(loop.Window().Handle(), 1, 0, 0), 9);
}

TEST_F(InstanceWindowTest, SharedBlockLivesWhileAnyHolderHoldsIt) {
  auto first = std::make_unique<SharedBlock>("Block", 4);
  ASSERT_NE(first->View(), nullptr);
  EXPECT_TRUE(first->Created());
  SharedBlock second("Block", 4);
  ASSERT_NE(second.View(), nullptr);
  EXPECT_FALSE(second.Created());
  *static_cast<std::uint32_t*>(first->View()) = 0xCAFE;
  EXPECT_EQ(*static_cast<std::uint32_t*>(second.View()), 0xCAFEu);

  // The creator goes first; the block stays for the other holder.
  first.reset();
  SharedBlock third("Block", 4);
  EXPECT_FALSE(third.Created());
  EXPECT_EQ(*static_cast<std::uint32_t*>(third.View()), 0xCAFEu);
}

TEST_F(InstanceWindowTest, SharedBlockNamesCannotLeaveTheirNamespace) {
  // A name with dots and slashes still gets a block of its own; a size of 0 gives no view.
  SharedBlock odd("../x/y", 4);
  ASSERT_NE(odd.View(), nullptr);
  EXPECT_TRUE(odd.Created());
  SharedBlock zero("Empty", 0);
  EXPECT_EQ(zero.View(), nullptr);
}

}  // namespace
}  // namespace nxr::platform
