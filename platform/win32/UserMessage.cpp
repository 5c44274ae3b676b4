/*
 * Shows a modal, foreground message box from UTF-8 title and text, with an error or information
 * icon.
 */
#include "platform/UserMessage.h"

#include "platform/win32/Win32.h"

namespace nxr::platform {

void ShowUserMessage(const std::string& title, const std::string& text, bool error) {
  ::MessageBoxW(nullptr, win32::Widen(text, CP_UTF8).c_str(), win32::Widen(title, CP_UTF8).c_str(),
                MB_OK | MB_SETFOREGROUND | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}

}  // namespace nxr::platform
