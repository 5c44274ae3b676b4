#include "platform/NotifyTarget.h"

#include "platform/win32/Win32.h"

namespace nxr::platform {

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
  return static_cast<std::intptr_t>(::SendMessageA(reinterpret_cast<HWND>(target), message,
                                                   static_cast<WPARAM>(wParam),
                                                   static_cast<LPARAM>(lParam)));
}

}  // namespace nxr::platform
