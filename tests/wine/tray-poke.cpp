// The hand of the desktop tests of NXUpdApp.exe under wine: it finds the tray
// window, does to it what a user or the shell would, and reports what the
// window shows. One command per run:
//   state                  the window's visibility, client area, buttons, texts,
//                          and whether it has a button on the task bar
//   show                   the shell's report of a double click on the tray icon
//   click start|stop|exit  a click on that button
//   balloon-click          the shell's report of a click on the balloon
//   close                  a close by the window's frame (its close box)
//   minimize               a minimise by the window's frame (its minimise box)
//   menu [ITEM]            the shell's report of a right click on the tray icon;
//                          prints the popup menu's items, then closes the menu
//                          (Escape) or chooses ITEM by the keyboard (arrows and
//                          Enter) as a user would; ends once the menu is closed
// Started under the name Corvina.exe it stands for the client program: it
// writes "started.txt" beside itself and ends.
// Exit code 0, or 1 when there is no window (or no such button, no menu, no
// such item or a grey one), 2 on bad usage.
//
// The menu is read by nxr-tray-menu.dll (beside this program), whose hook
// procedure runs on the tray window's thread: wine answers questions about a
// menu only in the process that made it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "agent/app/tray_win32/TrayResources.h"

namespace {

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string Text(HWND h) {
  if (!h) return {};
  wchar_t buf[512] = {};
  ::GetWindowTextW(h, buf, 512);
  return Utf8(buf);
}

int Flag(bool b) { return b ? 1 : 0; }

// The task bar of wine's desktop shell keeps one button per window it shows,
// a child of "Shell_TrayWnd" whose control id is that window's handle.
struct TaskbarSearch {
  HWND Window;
  int Buttons;
};

BOOL CALLBACK CountTaskbarButton(HWND child, LPARAM lParam) {
  auto* search = reinterpret_cast<TaskbarSearch*>(lParam);
  if (::IsWindowVisible(child) &&
      ::GetWindowLongPtrW(child, GWLP_ID) == static_cast<LONG_PTR>(reinterpret_cast<std::uintptr_t>(search->Window)))
    ++search->Buttons;
  return TRUE;
}

int TaskbarButtons(HWND w) {
  TaskbarSearch search{w, 0};
  if (HWND taskbar = ::FindWindowW(L"Shell_TrayWnd", nullptr))
    ::EnumChildWindows(taskbar, CountTaskbarButton, reinterpret_cast<LPARAM>(&search));
  return search.Buttons;
}

int State(HWND w) {
  RECT client{};
  ::GetClientRect(w, &client);
  POINT origin{0, 0};
  ::ClientToScreen(w, &origin);
  HWND panel = ::GetDlgItem(w, IDC_PROGRESS_PANEL);
  HWND bar = ::GetDlgItem(panel, IDC_PROGRESS_BAR);
  std::printf("visible=%d\n", Flag(::IsWindowVisible(w)));
  std::printf("iconic=%d\n", Flag(::IsIconic(w)));
  std::printf("taskbar=%d\n", TaskbarButtons(w));
  std::printf("caption=%s\n", Text(w).c_str());
  std::printf("client=%ld,%ld,%ld,%ld\n", origin.x, origin.y, client.right - client.left, client.bottom - client.top);
  std::printf("start=%d\n", Flag(::IsWindowEnabled(::GetDlgItem(w, IDC_START))));
  std::printf("stop=%d\n", Flag(::IsWindowEnabled(::GetDlgItem(w, IDC_STOP))));
  std::printf("status=%s\n", Text(::GetDlgItem(w, IDC_STATUS_PANEL)).c_str());
  std::printf("progress=%d\n", Flag(::IsWindowVisible(panel)));
  std::printf("lbStatus=%s\n", Text(::GetDlgItem(panel, IDC_LB_STATUS)).c_str());
  std::printf("lbDetail=%s\n", Text(::GetDlgItem(panel, IDC_LB_DETAIL)).c_str());
  std::printf("bar=%ld/%ld\n", static_cast<long>(::SendMessageW(bar, 0x0408 /* PBM_GETPOS */, 0, 0)),
              static_cast<long>(::SendMessageW(bar, 0x0407 /* PBM_GETRANGE */, FALSE, 0)));
  return 0;
}

// ------------------------------------------------------------- the tray menu

struct MenuItem {
  UINT State;
  std::wstring Text;
  bool Separator() const { return (State & MF_SEPARATOR) != 0; }
  bool Grey() const { return (State & (MF_GRAYED | MF_DISABLED)) != 0; }
};

// Polls (bounded, about ten seconds) until the condition holds.
template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    ::Sleep(50);
  }
  return false;
}

// The visible popup menu of the tray window's thread, or null.
HWND OpenMenu(DWORD thread) {
  HWND m = nullptr;
  while ((m = ::FindWindowExW(nullptr, m, L"#32768", nullptr)) != nullptr)
    if (::IsWindowVisible(m) && ::GetWindowThreadProcessId(m, nullptr) == thread) return m;
  return nullptr;
}

class MenuReader {
 public:
  MenuReader(HWND menuWindow, DWORD thread) : window_(menuWindow) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dll(self);
    dll.erase(dll.find_last_of(L"\\/") + 1);
    dll += L"nxr-tray-menu.dll";
    module_ = ::LoadLibraryW(dll.c_str());
    auto* proc = module_ ? reinterpret_cast<HOOKPROC>(reinterpret_cast<void (*)()>(
                               ::GetProcAddress(module_, "NxrTrayMenuHook")))
                         : nullptr;
    const std::wstring name = L"nxr-tray-menu-" + std::to_wstring(::GetCurrentProcessId());
    mapping_ = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kMappingChars * sizeof(wchar_t),
                                    name.c_str());
    if (mapping_) view_ = static_cast<wchar_t*>(::MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (proc && view_) hook_ = ::SetWindowsHookExW(WH_CALLWNDPROC, proc, module_, thread);
    message_ = ::RegisterWindowMessageW(L"NxrTrayMenuRead");
    DWORD_PTR result = 0;
    if (hook_ &&
        ::SendMessageTimeoutW(window_, MN_GETHMENU, 0, 0, SMTO_ABORTIFHUNG, 5000, &result))
      menu_ = reinterpret_cast<HMENU>(result);
  }
  ~MenuReader() {
    if (hook_) ::UnhookWindowsHookEx(hook_);
    if (view_) ::UnmapViewOfFile(view_);
    if (mapping_) ::CloseHandle(mapping_);
    if (module_) ::FreeLibrary(module_);
  }
  MenuReader(const MenuReader&) = delete;
  MenuReader& operator=(const MenuReader&) = delete;

  // The menu's items as they are now; false when the menu could not be read.
  bool Read(std::vector<MenuItem>& items) {
    items.clear();
    if (!menu_) return false;
    view_[0] = L'\0';
    DWORD_PTR result = 0;
    if (!::SendMessageTimeoutW(window_, message_, reinterpret_cast<WPARAM>(menu_),
                               static_cast<LPARAM>(::GetCurrentProcessId()), SMTO_ABORTIFHUNG, 5000, &result))
      return false;
    view_[kMappingChars - 1] = L'\0';
    const std::wstring all(view_);
    if (all.empty()) return false;
    std::size_t line = all.find(L'\n');
    const int count = std::wcstol(all.c_str(), nullptr, 10);
    for (int i = 0; i < count && line != std::wstring::npos; ++i) {
      const std::size_t begin = line + 1;
      line = all.find(L'\n', begin);
      const std::size_t tab = all.find(L'\t', begin);
      if (line == std::wstring::npos || tab == std::wstring::npos || tab > line) return false;
      items.push_back({static_cast<UINT>(std::wcstoul(all.c_str() + begin, nullptr, 10)),
                       all.substr(tab + 1, line - tab - 1)});
    }
    return static_cast<int>(items.size()) == count && count >= 0;
  }

 private:
  static constexpr DWORD kMappingChars = 16384;
  HWND window_;
  HMODULE module_ = nullptr;
  HANDLE mapping_ = nullptr;
  wchar_t* view_ = nullptr;
  HHOOK hook_ = nullptr;
  UINT message_ = 0;
  HMENU menu_ = nullptr;
};

int Hilited(const std::vector<MenuItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].State & MF_HILITE) return static_cast<int>(i);
  return -1;
}

// A key pressed while the menu is open: the menu's loop takes it from the queue.
void Key(HWND menuWindow, WPARAM key) {
  ::PostMessageW(menuWindow, WM_KEYDOWN, key, 1);
  ::PostMessageW(menuWindow, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
}

// items=  the texts, "-" for a separator, joined by "|"; grayed= the grey
// items' texts; default= the default item's text.
void PrintMenu(const std::vector<MenuItem>& items) {
  std::string all, grey, byDefault;
  for (const MenuItem& item : items) {
    if (!all.empty()) all += '|';
    all += item.Separator() ? std::string("-") : Utf8(item.Text);
    if (item.Separator()) continue;
    if (item.Grey()) grey += (grey.empty() ? "" : "|") + Utf8(item.Text);
    if (item.State & MF_DEFAULT) byDefault = Utf8(item.Text);
  }
  std::printf("items=%s\n", all.c_str());
  std::printf("grayed=%s\n", grey.c_str());
  std::printf("default=%s\n", byDefault.c_str());
}

int Menu(HWND w, const wchar_t* choice) {
  const DWORD thread = ::GetWindowThreadProcessId(w, nullptr);
  ::PostMessageW(w, WM_NXUPD_TRAY_ICON, 1, WM_RBUTTONUP);
  HWND menuWindow = nullptr;
  if (!WaitFor([&] { return (menuWindow = OpenMenu(thread)) != nullptr; })) {
    std::fputs("tray-poke: no menu\n", stderr);
    return 1;
  }
  int status = 0;
  {
    MenuReader reader(menuWindow, thread);
    std::vector<MenuItem> items;
    if (!reader.Read(items)) {
      std::fputs("tray-poke: the menu could not be read\n", stderr);
      status = 1;
    } else {
      PrintMenu(items);
    }
    int target = -1;
    if (choice && status == 0) {
      for (std::size_t i = 0; i < items.size(); ++i)
        if (!items[i].Separator() && items[i].Text == choice) target = static_cast<int>(i);
      if (target < 0 || items[static_cast<std::size_t>(target)].Grey()) {
        std::fprintf(stderr, "tray-poke: no item \"%s\" to choose\n", Utf8(choice).c_str());
        status = 1;
        target = -1;
      }
    }
    bool chosen = false;
    if (target >= 0) {
      // Down through the menu, as a user would, until the item is highlighted.
      for (std::size_t step = 0; step <= 2 * items.size(); ++step) {
        const int now = Hilited(items);
        if (now == target) {
          Key(menuWindow, VK_RETURN);
          chosen = true;
          break;
        }
        Key(menuWindow, VK_DOWN);
        if (!WaitFor([&] { return reader.Read(items) && Hilited(items) != now; })) break;
      }
      if (!chosen) {
        std::fprintf(stderr, "tray-poke: item \"%s\" could not be reached\n", Utf8(choice).c_str());
        status = 1;
      }
    }
    if (!chosen) Key(menuWindow, VK_ESCAPE);
  }
  if (!WaitFor([&] { return !::IsWindowVisible(menuWindow); })) {
    std::fputs("tray-poke: the menu stays open\n", stderr);
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self);
  const std::wstring::size_type slash = path.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  if (::lstrcmpiW(name.c_str(), L"Corvina.exe") == 0) {
    const std::wstring marker = path.substr(0, slash + 1) + L"started.txt";
    HANDLE f = ::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) ::CloseHandle(f);
    return 0;
  }
  if (argc < 2) {
    std::fputs("usage: tray-poke state|show|close|minimize|menu [ITEM]|click start|stop|exit|balloon-click\n", stderr);
    return 2;
  }
  HWND w = ::FindWindowW(NXUPD_WINDOW_CLASS, nullptr);
  if (!w) {
    std::fputs("tray-poke: no tray window\n", stderr);
    return 1;
  }
  const std::string cmd = argv[1];
  if (cmd == "state") return State(w);
  if (cmd == "show") {
    ::PostMessageW(w, WM_NXUPD_TRAY_ICON, 1, WM_LBUTTONDBLCLK);
    return 0;
  }
  if (cmd == "close") {
    ::PostMessageW(w, WM_CLOSE, 0, 0);
    return 0;
  }
  if (cmd == "minimize") {
    ::PostMessageW(w, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    return 0;
  }
  if (cmd == "menu") {
    // The item's name as typed: argv holds it in the ANSI code page.
    int n = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    const std::wstring item = wide && n > 2 ? wide[2] : L"";
    if (wide) ::LocalFree(wide);
    return Menu(w, argc > 2 ? item.c_str() : nullptr);
  }
  if (cmd == "balloon-click") {
    ::PostMessageW(w, WM_NXUPD_TRAY_ICON, 1, NIN_BALLOONUSERCLICK);
    return 0;
  }
  if (cmd == "click" && argc > 2) {
    const std::string which = argv[2];
    const int id = which == "start" ? IDC_START : which == "stop" ? IDC_STOP : which == "exit" ? IDC_EXIT : 0;
    HWND button = id ? ::GetDlgItem(w, id) : nullptr;
    if (!button) return 1;
    ::PostMessageW(button, BM_CLICK, 0, 0);
    return 0;
  }
  std::fputs("tray-poke: unknown command\n", stderr);
  return 2;
}
