#include "agent/app/tray_win32/TTrayOwner.h"

#include <future>

#include "platform/win32/Win32.h"

namespace nxr::app {

TTrayOwner::TTrayOwner(platform::OwnerLoop& loop) : loop_(&loop) {}

std::unique_ptr<TTrayOwner> TTrayOwner::OnOwnThread() {
  std::unique_ptr<TTrayOwner> owner(new TTrayOwner());
  std::promise<platform::OwnerLoop*> ready;
  auto made = ready.get_future();
  owner->thread_ = std::thread([&ready] {
    // The loop belongs to the thread that constructs it.
    platform::OwnerLoop loop;
    ready.set_value(&loop);
    loop.Run();
  });
  owner->loop_ = made.get();
  return owner;
}

TTrayOwner::~TTrayOwner() {
  if (thread_.joinable()) {
    loop_->Stop();
    thread_.join();
  }
}

void TTrayOwner::Call(const std::function<void()>& fn) {
  if (loop_->IsOwnerThread()) {
    try {
      fn();
    } catch (...) {
    }
    return;
  }
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!done) return;
  loop_->Post([fn, done] {
    try {
      fn();
    } catch (...) {
    }
    ::SetEvent(done);
  });
  // Messages sent to this thread's windows are answered while it waits;
  // posted ones stay queued for the message loop.
  for (;;) {
    const DWORD r = ::MsgWaitForMultipleObjects(1, &done, FALSE, INFINITE, QS_SENDMESSAGE);
    if (r != WAIT_OBJECT_0 + 1) break;
    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  ::CloseHandle(done);
}

}  // namespace nxr::app
