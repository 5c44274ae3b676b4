#include "platform/NotifyTarget.h"

#include <cwchar>
#include <mutex>

#include "platform/win32/Win32.h"

namespace nxr::platform {
namespace {

// A registered sink is a message-only window of the registering thread; its
// window procedure hands each message to the sink.
constexpr wchar_t kClassName[] = L"NxrNotifyTarget";

// The target this thread is sending to through SendToNotifyTarget: a send on
// the target's own thread calls the window procedure directly, where
// InSendMessage cannot tell it from a post.
thread_local HWND tSendingTo = nullptr;

struct Target {
  NotifySink sink;
};

LRESULT CALLBACK TargetWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* target = reinterpret_cast<Target*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // The system's own messages to a window (creation, destruction) are not ours.
  if (target && msg >= WM_USER) {
    const bool synchronous = ::InSendMessage() || tSendingTo == hwnd;
    try {
      return static_cast<LRESULT>(
          target->sink(NotifyMessage{msg, static_cast<std::uintptr_t>(wParam), static_cast<std::intptr_t>(lParam)},
                       synchronous));
    } catch (...) {
      // A sink that throws must not take the engine down with it.
      return 0;
    }
  }
  return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

void RegisterTargetClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = TargetWindowProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    ::RegisterClassExW(&wc);
  });
}

}  // namespace

// The target is a window of this process; its thread's message loop runs the handler.
bool PostToNotifyTarget(NotifyHandle target, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) {
  if (target == 0) return false;
  return ::PostMessageA(reinterpret_cast<HWND>(target), message, static_cast<WPARAM>(wParam),
                        static_cast<LPARAM>(lParam)) != FALSE;
}

std::intptr_t SendToNotifyTarget(NotifyHandle target, std::uint32_t message, std::uintptr_t wParam,
                                std::intptr_t lParam) {
  if (target == 0) return 0;
  HWND hwnd = reinterpret_cast<HWND>(target);
  HWND before = tSendingTo;
  tSendingTo = hwnd;
  const auto result = static_cast<std::intptr_t>(
      ::SendMessageA(hwnd, message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)));
  tSendingTo = before;
  return result;
}

NotifyHandle RegisterNotifyTarget(NotifySink sink) {
  RegisterTargetClass();
  HWND hwnd = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) return 0;
  auto* target = new Target{std::move(sink)};
  ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(target));
  return reinterpret_cast<NotifyHandle>(hwnd);
}

void UnregisterNotifyTarget(NotifyHandle handle) {
  HWND hwnd = reinterpret_cast<HWND>(handle);
  if (!hwnd || !::IsWindow(hwnd)) return;
  // Only a target window of this thread is ours to end.
  if (::GetWindowThreadProcessId(hwnd, nullptr) != ::GetCurrentThreadId()) return;
  wchar_t cls[32] = {};
  if (::GetClassNameW(hwnd, cls, 32) == 0 || std::wcscmp(cls, kClassName) != 0) return;
  auto* target = reinterpret_cast<Target*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  // Messages still queued for the window are removed with it.
  ::DestroyWindow(hwnd);
  delete target;
}

}  // namespace nxr::platform
