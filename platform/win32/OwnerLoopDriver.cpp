#include "platform/MessageLoop.h"
#include "platform/OwnerLoop.h"

#include <deque>
#include <map>
#include <mutex>

#include "platform/win32/Win32.h"

namespace nxr::platform {
namespace {

// The owner loop is the thread's own message queue: posted work wakes it with
// a message to a message-only window, one-shots are window timers of that
// window, and every other message of the thread (notify targets, the tray's
// windows) is translated and dispatched between them. Work and timers are run
// by the window procedure, so that a nested loop (a modal dialog, a message
// box) keeps them going too.
constexpr UINT kWakeMessage = WM_APP + 0x3A1;
constexpr wchar_t kClassName[] = L"NxrOwnerLoop";

thread_local HWND tDialogForKeys = nullptr;

LRESULT CALLBACK LoopWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

void RegisterLoopClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = LoopWindowProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    ::RegisterClassExW(&wc);
  });
}

class MessageQueueDriver final : public OwnerLoopDriver {
 public:
  MessageQueueDriver() {
    RegisterLoopClass();
    hwnd_ = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              ::GetModuleHandleW(nullptr), nullptr);
    if (hwnd_) ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }

  ~MessageQueueDriver() override {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    if (hwnd_) {
      for (auto& [id, fn] : shots_) ::KillTimer(hwnd_, static_cast<UINT_PTR>(id));
      ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      ::DestroyWindow(hwnd_);
    }
    shots_.clear();
    // Queued work that never ran is dropped with the queue, outside the lock.
    std::deque<Task> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(tasks_);
    }
  }

  void Post(Task fn) override {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    tasks_.push_back(std::move(fn));
    // One wake message per task, so that work and the messages other code
    // posts to this thread (a notify target's) keep the order they were
    // posted in. A wake the full queue refused is made up by a later wake.
    if (hwnd_ && ::PostMessageW(hwnd_, kWakeMessage, 0, 0)) ++wakes_;
  }

  Id StartOneShot(std::chrono::milliseconds after, Task fn) override {
    const Id id = next_++;
    // Window timers count in whole milliseconds and never fire sooner than
    // the system's minimum; "as soon as possible" is that minimum.
    const auto ms = after.count() < 1 ? 1 : (after.count() > 0x7FFFFFFF ? 0x7FFFFFFF : after.count());
    shots_.emplace(id, std::move(fn));
    if (!hwnd_ || !::SetTimer(hwnd_, static_cast<UINT_PTR>(id), static_cast<UINT>(ms), nullptr)) {
      // Without a timer the shot would never come: run it on the next turn instead.
      Post([this, id] { FireShot(id); });
    }
    return id;
  }

  void CancelOneShot(Id id) override {
    auto it = shots_.find(id);
    if (it == shots_.end()) return;
    if (hwnd_) ::KillTimer(hwnd_, static_cast<UINT_PTR>(id));
    shots_.erase(it);
  }

  // The HTTP client on Windows brings its own threads: no descriptors here.
  Id WatchDescriptor(int, bool, Task) override { return 0; }
  void CancelWatch(Id) override {}
  void ForgetDescriptor(int) override {}

  bool RunOne(Clock::time_point deadline) override {
    for (;;) {
      MSG msg;
      if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // A quit message is the tray's old way to end a loop; this loop ends
        // through OwnerLoop::Stop, so it is taken and has no other effect.
        if (msg.message == WM_QUIT) return true;
        HWND dialog = tDialogForKeys;
        if (dialog && ::IsWindow(dialog) && ::IsDialogMessageW(dialog, &msg)) return true;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
        return true;
      }
      DWORD timeout = INFINITE;
      if (deadline != Clock::time_point::max()) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        timeout = static_cast<DWORD>(left > 0x7FFFFFF0 ? 0x7FFFFFF0 : left);
      }
      // Sent messages are delivered inside the wait and in PeekMessage.
      ::MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
  }

  void OnWake() {
    Task fn;
    {
      std::lock_guard lock(mutex_);
      if (wakes_ > 0) --wakes_;
      if (tasks_.empty()) return;
      fn = std::move(tasks_.front());
      tasks_.pop_front();
      if (tasks_.size() > wakes_ && ::PostMessageW(hwnd_, kWakeMessage, 0, 0)) ++wakes_;
    }
    Guarded(fn);
  }

  void FireShot(Id id) {
    auto it = shots_.find(id);
    if (hwnd_) ::KillTimer(hwnd_, static_cast<UINT_PTR>(id));
    if (it == shots_.end()) return;  // cancelled, or a tick that was already queued
    Task fn = std::move(it->second);
    shots_.erase(it);
    Guarded(fn);
  }

  // Nothing may unwind through the system's frames of the window procedure.
  static void Guarded(const Task& fn) {
    try {
      if (fn) fn();
    } catch (...) {
      // The task reports its own failures (the owner loop's tasks never get here).
    }
  }

 private:
  HWND hwnd_ = nullptr;
  std::mutex mutex_;
  std::deque<Task> tasks_;  // under mutex_
  std::size_t wakes_ = 0;    // wake messages in the queue; under mutex_
  bool closing_ = false;     // under mutex_
  std::map<Id, Task> shots_;  // owner thread
  Id next_ = 1;
};

LRESULT CALLBACK LoopWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* driver = reinterpret_cast<MessageQueueDriver*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (driver) {
    if (msg == kWakeMessage) {
      driver->OnWake();
      return 0;
    }
    if (msg == WM_TIMER) {
      driver->FireShot(static_cast<OwnerLoopDriver::Id>(wParam));
      return 0;
    }
  }
  return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

std::unique_ptr<OwnerLoopDriver> MakeDefaultOwnerLoopDriver() { return std::make_unique<MessageQueueDriver>(); }

void SetDialogForKeys(std::uintptr_t dialog) { tDialogForKeys = reinterpret_cast<HWND>(dialog); }

}  // namespace nxr::platform
