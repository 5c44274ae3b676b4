// The owner loop as the downloaders use it: work handed over from other
// threads, repeating timers that stop themselves, and a loop that ends on Stop.
#include "platform/OwnerLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using nxr::platform::OwnerLoop;

namespace {

// Generous: a bound so that a broken loop fails the test instead of hanging it.
constexpr auto kBound = 20s;

TEST(OwnerLoop, PostedWorkRunsOnTheOwnerThreadInOrder) {
  OwnerLoop loop;
  std::vector<int> seen;
  bool allOnOwner = true;
  std::thread other([&] {
    EXPECT_FALSE(loop.IsOwnerThread());
    for (int i = 0; i < 100; ++i)
      loop.Post([&, i] {
        allOnOwner = allOnOwner && loop.IsOwnerThread();
        seen.push_back(i);
      });
  });
  other.join();
  ASSERT_TRUE(loop.RunUntil([&] { return seen.size() == 100; }, kBound));
  EXPECT_TRUE(allOnOwner);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(OwnerLoop, TaskThatThrowsDoesNotEndTheLoop) {
  OwnerLoop loop;
  bool after = false;
  loop.Post([] { throw std::runtime_error("boom"); });
  loop.Post([&] { after = true; });
  EXPECT_TRUE(loop.RunUntil([&] { return after; }, kBound));
}

TEST(OwnerLoop, TimerRepeatsUntilItsTickStopsIt) {
  OwnerLoop loop;
  int ticks = 0;
  OwnerLoop::TimerId id = 0;
  id = loop.StartTimer(1ms, [&] {
    if (++ticks == 3) loop.StopTimer(id);
  });
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(loop.TimerRunning(id));
  bool done = false;
  // A second timer long after the first has stopped shows that no fourth tick came.
  loop.StartTimer(50ms, [&] { done = true; });
  ASSERT_TRUE(loop.RunUntil([&] { return done; }, kBound));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(loop.TimerRunning(id));
}

TEST(OwnerLoop, StoppedTimerDoesNotTickEvenWhenAlreadyDue) {
  OwnerLoop loop;
  int ticks = 0;
  OwnerLoop::TimerId id = loop.StartTimer(1ms, [&] { ++ticks; });
  std::this_thread::sleep_for(5ms);  // due, but the loop has not run yet
  loop.StopTimer(id);
  loop.StopTimer(id);  // twice, and unknown ids, are harmless
  loop.StopTimer(0);
  bool done = false;
  loop.Post([&] { done = true; });
  ASSERT_TRUE(loop.RunUntil([&] { return done; }, kBound));
  loop.StartTimer(20ms, [&] { loop.Stop(); });
  loop.Run();
  EXPECT_EQ(ticks, 0);
}

TEST(OwnerLoop, StopFromAnotherThreadEndsRunAfterEarlierWork) {
  OwnerLoop loop;
  std::atomic<int> ran{0};
  std::thread other([&] {
    loop.Post([&] { ++ran; });
    loop.Stop();
  });
  loop.Run();
  other.join();
  EXPECT_EQ(ran.load(), 1);
  // The loop runs again afterwards.
  loop.Post([&] { ++ran; });
  EXPECT_TRUE(loop.RunUntil([&] { return ran == 2; }, kBound));
}

TEST(OwnerLoop, RunUntilGivesUpAtItsBoundAndOnStop) {
  OwnerLoop loop;
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 10ms));
  loop.Stop();
  EXPECT_FALSE(loop.RunUntil([] { return false; }));
}

}  // namespace
