// Messages to the notify target.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "agent/engine/WindowMessages.h"
#include "platform/NotifyTarget.h"
#include "platform/OwnerLoop.h"
#include "tests/support/Env.h"
#include "tests/unit/agent/engine/EngineTestUtil.h"

namespace nxr::engine {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;

TEST(Notify, ZeroTargetGetsNothingAndRegisteredTargetGetsAll) {
  PostToWindow(0, WM_UPD_STARTED);
  EXPECT_EQ(SendToWindow(0, WM_UPD_PROGRESS), 0);
  // The registering thread runs an owner loop, which on Windows is the loop
  // that takes the target window's messages.
  platform::OwnerLoop loop;
  std::mutex mutex;  // Linux runs a post's sink on the poster's thread
  std::vector<std::pair<std::uint32_t, bool>> seen;
  auto count = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  };
  const auto h = platform::RegisterNotifyTarget([&](const platform::NotifyMessage& m, bool sync) {
    std::lock_guard lock(mutex);
    seen.emplace_back(m.message, sync);
    return static_cast<std::intptr_t>(m.lParam + 1);
  });
  ASSERT_NE(h, 0u);
  auto taken = [&] {
    bool flushed = false;
    loop.Post([&] { flushed = true; });
    return loop.RunUntil([&] { return flushed; }, std::chrono::seconds(20));
  };
  PostToWindow(h, WM_UPD_STARTED);
  ASSERT_TRUE(taken());
  EXPECT_EQ(SendToWindow(h, WM_UPD_PROGRESS, 0, 41), 42);
  // From another thread: posts wait for the owner's loop, a send waits until
  // the loop takes it.
  std::intptr_t sent = 0;
  std::thread other([&] {
    PostToWindow(h, WM_UPD_IDLE, 0, 1);
    sent = SendToWindow(h, WM_UPD_READY, 0, 9);
    loop.Post([] {});
  });
  ASSERT_TRUE(loop.RunUntil([&] { return count() == 4; }, std::chrono::seconds(20)));
  other.join();
  EXPECT_EQ(sent, 10);
  platform::UnregisterNotifyTarget(h);
  PostToWindow(h, WM_UPD_FAILED);
  ASSERT_TRUE(taken());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(WM_UPD_STARTED, false));
  EXPECT_EQ(seen[1], std::make_pair(WM_UPD_PROGRESS, true));
  // A message sent from another thread may overtake one that thread posted
  // before it: a window's thread takes sent messages before posted ones.
  std::vector<std::pair<std::uint32_t, bool>> fromOther(seen.begin() + 2, seen.end());
  std::sort(fromOther.begin(), fromOther.end());
  EXPECT_EQ(fromOther[0], std::make_pair(WM_UPD_IDLE, false));
  EXPECT_EQ(fromOther[1], std::make_pair(WM_UPD_READY, true));
}

}  // namespace
}  // namespace nxr::engine
