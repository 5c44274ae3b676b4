// The hand of the desktop tests of NXUpdApp.exe under wine: it finds the tray
// window, does to it what a user or the shell would, and reports what the
// window shows. One command per run:
//   state                  the window's visibility, client area, buttons, texts
//   show                   the shell's report of a double click on the tray icon
//   click start|stop|exit  a click on that button
//   balloon-click          the shell's report of a click on the balloon
//   close                  a close by the window's frame (its close box)
// Started under the name Corvina.exe it stands for the client program: it
// writes "started.txt" beside itself and ends.
// Exit code 0, or 1 when there is no window (or no such button), 2 on bad usage.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>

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

int State(HWND w) {
  RECT client{};
  ::GetClientRect(w, &client);
  POINT origin{0, 0};
  ::ClientToScreen(w, &origin);
  HWND panel = ::GetDlgItem(w, IDC_PROGRESS_PANEL);
  HWND bar = ::GetDlgItem(panel, IDC_PROGRESS_BAR);
  std::printf("visible=%d\n", Flag(::IsWindowVisible(w)));
  std::printf("iconic=%d\n", Flag(::IsIconic(w)));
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
    std::fputs("usage: tray-poke state|show|close|click start|stop|exit|balloon-click\n", stderr);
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
