/*
 * Forwards posts and sends to the platform notify target, doing nothing for a zero handle, which
 * then makes a send return 0.
 */
#include "agent/engine/WindowMessages.h"

namespace nxr::engine {

void PostToWindow(platform::NotifyHandle window, std::uint32_t message, std::uintptr_t wParam,
                  std::intptr_t lParam) {
  if (window == 0) return;
  platform::PostToNotifyTarget(window, message, wParam, lParam);
}

std::intptr_t SendToWindow(platform::NotifyHandle window, std::uint32_t message,
                           std::uintptr_t wParam, std::intptr_t lParam) {
  if (window == 0) return 0;
  return platform::SendToNotifyTarget(window, message, wParam, lParam);
}

}  // namespace nxr::engine
