#include "platform/InstanceWindow.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/Text.h"
#include "platform/win32/Win32.h"

namespace nxr::platform {
namespace {

constexpr const char* kClassName = "NexarelInstanceWindow";

// The message that runs posted work and wakes the loop. A registered message
// lies above the user range that goes to the handler, so it never meets one of
// the programs' own messages.
UINT WakeMessage() {
  static const UINT message = ::RegisterWindowMessageA("NexarelInstanceWindow.Wake");
  return message;
}

// Window handles are 32-bit values on every Windows, also in 64-bit processes
// (they are sign-extended there), which is why a 4-byte block can carry one.
HWND ToHwnd(WindowHandle h) {
  return reinterpret_cast<HWND>(static_cast<std::intptr_t>(static_cast<std::int32_t>(h)));
}
WindowHandle FromHwnd(HWND h) {
  return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(h));
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

bool RegisterWindowClass() {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = ::GetModuleHandleA(nullptr);
    wc.lpszClassName = kClassName;
    return ::RegisterClassExA(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

// The state behind a window, reached from the window procedure.
struct WindowCore {
  MessageHandler handler;
  HWND hwnd = nullptr;
  std::mutex mu;
  std::deque<std::function<void()>> posted;
  std::atomic<bool> quit{false};
  std::atomic<DWORD> loopThread{0};

  void RunPosted() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(posted);
    }
    for (auto& fn : batch)
      if (fn) fn();
  }

  void Wake() {
    if (hwnd) {
      ::PostMessageA(hwnd, WakeMessage(), 0, 0);
    } else if (DWORD tid = loopThread.load()) {
      ::PostThreadMessageA(tid, WakeMessage(), 0, 0);
    }
  }

  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WakeMessage()) {
      RunPosted();
      return 0;
    }
    switch (message) {
      case WM_QUERYENDSESSION:
        return TRUE;  // nothing to save: the session may end
      case WM_ENDSESSION:
        if (wParam) {
          quit = true;
          Wake();
        }
        return 0;
      case WM_CLOSE:
        // A close request ends the loop; the owner destroys the window.
        quit = true;
        Wake();
        return 0;
      default:
        break;
    }
    if (message >= WM_USER && message < 0xC000 && handler) {
      try {
        return static_cast<LRESULT>(handler(message, static_cast<std::uint32_t>(wParam),
                                            static_cast<std::int32_t>(lParam)));
      } catch (const std::exception& e) {
        // An exception must not unwind through the system's dispatch code.
        std::fprintf(stderr, "message 0x%x failed: %s\n", message, e.what());
      } catch (...) {
        std::fprintf(stderr, "message 0x%x failed\n", message);
      }
      return 0;
    }
    return ::DefWindowProcA(hwnd, message, wParam, lParam);
  }
};

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
    ::SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* impl = reinterpret_cast<WindowCore*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (impl && impl->hwnd == hwnd) return impl->Handle(message, wParam, lParam);
  return ::DefWindowProcA(hwnd, message, wParam, lParam);
}

}  // namespace

struct InstanceWindow::Impl : WindowCore {};

InstanceWindow::InstanceWindow(MessageHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (!RegisterWindowClass()) return;
  // A hidden top-level window (not a message-only one): it takes part in the
  // end-of-session broadcasts, and other processes of the session can message it.
  HWND hwnd = ::CreateWindowExA(WS_EX_TOOLWINDOW, kClassName, "", WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, ::GetModuleHandleA(nullptr),
                                static_cast<WindowCore*>(impl_.get()));
  impl_->hwnd = hwnd;
}

InstanceWindow::~InstanceWindow() {
  if (!impl_->hwnd) return;
  ::SetWindowLongPtrA(impl_->hwnd, GWLP_USERDATA, 0);
  // Only the creating thread can destroy it; otherwise it goes with that thread.
  ::DestroyWindow(impl_->hwnd);
}

WindowHandle InstanceWindow::Handle() const { return FromHwnd(impl_->hwnd); }

void InstanceWindow::RunMessageLoop() {
  Impl& im = *impl_;
  MSG msg;
  // Makes sure this thread has a queue before Quit may post to it.
  ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
  im.loopThread = ::GetCurrentThreadId();
  for (;;) {
    if (im.quit.exchange(false)) break;
    BOOL got = ::GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      if (got == 0) ::PostQuitMessage(static_cast<int>(msg.wParam));  // for an outer loop
      break;
    }
    if (msg.hwnd == nullptr && msg.message == WakeMessage()) {
      im.RunPosted();
      continue;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
  }
  // Work posted before the quit still runs, as it would ahead of a quit message.
  im.RunPosted();
  im.loopThread = 0;
}

void InstanceWindow::Quit() {
  impl_->quit = true;
  impl_->Wake();
}

void InstanceWindow::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->posted.push_back(std::move(fn));
  }
  impl_->Wake();
}

std::int32_t SendInstanceMessage(WindowHandle window, std::uint32_t message, std::uint32_t wParam,
                                 std::int32_t lParam, int timeoutMs) {
  if (window == 0) return 0;
  DWORD_PTR result = 0;
  if (!::SendMessageTimeoutA(ToHwnd(window), message, static_cast<WPARAM>(wParam),
                             static_cast<LPARAM>(lParam), SMTO_NORMAL | SMTO_ABORTIFHUNG,
                             static_cast<UINT>(timeoutMs < 1 ? 1 : timeoutMs), &result))
    return 0;
  return static_cast<std::int32_t>(result);
}

bool IsInstanceWindow(WindowHandle window) {
  if (window == 0) return false;
  HWND hwnd = ToHwnd(window);
  if (!::IsWindow(hwnd)) return false;
  // Handles are reused: a handle left behind may name somebody else's window by now.
  if (::GetPropA(hwnd, kClassName) != nullptr) return true;
  char cls[64] = {};
  return ::GetClassNameA(hwnd, cls, sizeof cls) > 0 && std::strcmp(cls, kClassName) == 0;
}

// The mark is a window property named like the class of our own instance windows.
void MarkInstanceWindow(WindowHandle window) {
  if (window) ::SetPropA(ToHwnd(window), kClassName, reinterpret_cast<HANDLE>(1));
}

void UnmarkInstanceWindow(WindowHandle window) {
  if (window) ::RemovePropA(ToHwnd(window), kClassName);
}

// ---------------------------------------------------------------------------
// SharedBlock: a named file mapping backed by the paging file. A name without
// a "Global\" prefix lives in the logon session's namespace, and the system
// removes the mapping when its last handle closes, a crashed owner's included.

struct SharedBlock::Impl {
  win32::Handle mapping;
  void* view = nullptr;
  bool created = false;
};

SharedBlock::SharedBlock(const std::string& name, std::size_t size) : impl_(std::make_unique<Impl>()) {
  if (size == 0) return;
  const std::string native = NativeFromUtf8(name);
  const auto size64 = static_cast<std::uint64_t>(size);
  HANDLE h = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                  static_cast<DWORD>(size64 >> 32), static_cast<DWORD>(size64),
                                  native.c_str());
  if (!h) return;
  impl_->created = ::GetLastError() != ERROR_ALREADY_EXISTS;
  impl_->mapping = win32::Handle(h);
  impl_->view = ::MapViewOfFile(h, FILE_MAP_WRITE | FILE_MAP_READ, 0, 0, size);
}

SharedBlock::~SharedBlock() {
  if (impl_->view) ::UnmapViewOfFile(impl_->view);
}

bool SharedBlock::Created() const { return impl_->created; }
void* SharedBlock::View() const { return impl_->view; }

}  // namespace nxr::platform
