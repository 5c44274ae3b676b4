// The owner loop on Windows is the thread's message loop: the thread's windows
// get their messages from it, in the order they were posted among the loop's
// own work, and a modeless dialog gets its keys when the loop is told of it.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/MessageLoop.h"
#include "platform/NotifyTarget.h"
#include "platform/OwnerLoop.h"

using namespace std::chrono_literals;
using nxr::platform::NotifyHandle;
using nxr::platform::NotifyMessage;
using nxr::platform::OwnerLoop;

namespace {

constexpr auto kBound = 20s;

TEST(MessageQueueLoop, TasksAndWindowMessagesKeepTheirOrder) {
  OwnerLoop loop;
  std::vector<std::string> seen;
  const NotifyHandle target = nxr::platform::RegisterNotifyTarget([&](const NotifyMessage& m, bool sync) {
    seen.push_back("msg " + std::to_string(m.wParam) + (sync ? " sent" : ""));
    return static_cast<std::intptr_t>(m.wParam * 2);
  });
  ASSERT_NE(target, 0u);
  std::intptr_t sentResult = 0;
  std::atomic<bool> postsTaken{false};
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) {
      nxr::platform::PostToNotifyTarget(target, WM_USER + 1, static_cast<std::uintptr_t>(i), 0);
      loop.Post([&, i] {
        seen.push_back("task " + std::to_string(i));
        if (i == 2) postsTaken = true;
      });
    }
    // A sent message goes before posted ones; it is sent once those are taken.
    for (int i = 0; i < 4000 && !postsTaken; ++i) std::this_thread::sleep_for(5ms);
    // A send waits for the owner's loop to take it: no deadlock while it runs.
    sentResult = nxr::platform::SendToNotifyTarget(target, WM_USER + 2, 21, 0);
    loop.Post([&] { seen.push_back("end"); });
  });
  ASSERT_TRUE(loop.RunUntil([&] { return !seen.empty() && seen.back() == "end"; }, kBound));
  other.join();
  EXPECT_EQ(sentResult, 42);
  const std::vector<std::string> expected = {"msg 0", "task 0", "msg 1",       "task 1",
                                             "msg 2", "task 2", "msg 21 sent", "end"};
  EXPECT_EQ(seen, expected);
  nxr::platform::UnregisterNotifyTarget(target);
  EXPECT_FALSE(nxr::platform::PostToNotifyTarget(target, WM_USER + 1, 0, 0)) << "the window is gone";
}

// A task that runs a loop of its own (a message box, a modal dialog) keeps
// the owner loop's work and timers going.
TEST(MessageQueueLoop, NestedLoopKeepsWorkAndTimersGoing) {
  OwnerLoop loop;
  bool inner = false, tick = false, outerDone = false;
  loop.Post([&] {
    loop.Post([&] { inner = true; });
    const auto timer = loop.StartTimer(1ms, [&] { tick = true; });
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!(inner && tick) && std::chrono::steady_clock::now() < until) {
      MSG msg;
      if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      } else {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      }
    }
    loop.StopTimer(timer);
    outerDone = true;
  });
  ASSERT_TRUE(loop.RunUntil([&] { return outerDone; }, kBound));
  EXPECT_TRUE(inner);
  EXPECT_TRUE(tick);
}

// A child control that records whether it was handed the Tab key itself.
std::atomic<int> gKeyDowns{0};
std::atomic<int> gDialogCodeQueries{0};
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_KEYDOWN) ++gKeyDowns;
  if (msg == WM_GETDLGCODE) ++gDialogCodeQueries;
  return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST(MessageQueueLoop, DialogForKeysGetsItsKeysThroughIsDialogMessage) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = RecordingProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"NxrTestRecordingControl";
  ::RegisterClassW(&wc);
  for (bool hooked : {false, true}) {
    SCOPED_TRACE(hooked ? "dialog for keys set" : "no dialog for keys");
    OwnerLoop loop;
    HWND dialog = ::CreateWindowExW(WS_EX_CONTROLPARENT, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr,
                                    nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(dialog, nullptr);
    HWND child = ::CreateWindowExW(0, wc.lpszClassName, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, 5, 5,
                                   dialog, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(child, nullptr);
    gKeyDowns = 0;
    gDialogCodeQueries = 0;
    if (hooked) nxr::platform::SetDialogForKeys(reinterpret_cast<std::uintptr_t>(dialog));
    ::PostMessageW(child, WM_KEYDOWN, VK_TAB, 1);
    bool done = false;
    loop.Post([&] { done = true; });
    ASSERT_TRUE(loop.RunUntil([&] { return done; }, kBound));
    nxr::platform::SetDialogForKeys(0);
    if (hooked) {
      EXPECT_EQ(gKeyDowns.load(), 0) << "the dialog took the Tab key";
      EXPECT_GT(gDialogCodeQueries.load(), 0);
    } else {
      EXPECT_EQ(gKeyDowns.load(), 1);
    }
    ::DestroyWindow(dialog);
  }
}

}  // namespace
