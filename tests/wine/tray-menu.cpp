// The eye of nxr-tray-poke.exe on the tray window's popup menu: a hook
// procedure that nxr-tray-poke sets on the tray window's thread, so that it runs
// inside NXUpdApp.exe. Wine answers questions about a menu only in the process
// that made it; here the menu is read where it lives.
//
// The poke sends kReadMessage to the open menu's window with the menu's handle
// in wParam and its own process id in lParam; the hook writes what it finds
// into the poke's file mapping "nxr-tray-menu-<pid>" (UTF-16):
//   <item count>\n
//   <GetMenuState value>\t<item text>\n   one line per item, in order
#include <windows.h>

#include <cwchar>

namespace {

constexpr const wchar_t* kReadMessage = L"NxrTrayMenuRead";
constexpr DWORD kMappingChars = 16384;

void WriteItems(HMENU menu, DWORD pokeProcess) {
  wchar_t name[64];
  std::swprintf(name, 64, L"nxr-tray-menu-%lu", static_cast<unsigned long>(pokeProcess));
  HANDLE mapping = ::OpenFileMappingW(FILE_MAP_WRITE, FALSE, name);
  if (!mapping) return;
  if (auto* out = static_cast<wchar_t*>(::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0))) {
    const int count = ::GetMenuItemCount(menu);
    const std::size_t room = kMappingChars - 1;
    int n = std::swprintf(out, room, L"%d\n", count);
    std::size_t at = n > 0 ? static_cast<std::size_t>(n) : 0;
    for (int i = 0; i < count && at < room; ++i) {
      wchar_t text[256] = {};
      ::GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
      n = std::swprintf(out + at, room - at, L"%u\t%ls\n", ::GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION),
                        text);
      if (n < 0) break;
      at += static_cast<std::size_t>(n);
    }
    out[at < room ? at : room] = L'\0';
    ::UnmapViewOfFile(out);
  }
  ::CloseHandle(mapping);
}

}  // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK NxrTrayMenuHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (sent->message == ::RegisterWindowMessageW(kReadMessage))
      WriteItems(reinterpret_cast<HMENU>(sent->wParam), static_cast<DWORD>(sent->lParam));
  }
  return ::CallNextHookEx(nullptr, code, wParam, lParam);
}
