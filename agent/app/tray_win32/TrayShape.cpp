// The desktop shape on Windows: one instance per logon session, living in the
// notification area, with the tray window as this instance's window.
#include "agent/app/tray/TrayShape.h"

#include <cstdio>
#include <memory>

#include "agent/app/TTrayLogic.h"
#include "agent/app/tray_win32/TTrayOwner.h"
#include "agent/app/tray_win32/TfmNXUpdAppMain.h"
#include "agent/engine/WindowMessages.h"
#include "common/TSharedMem.h"
#include "platform/InstanceWindow.h"
#include "platform/win32/Win32.h"

namespace nxr::app {
namespace {

// Where the downloaders' owner loop runs. False for now: the platform's owner
// loop on Windows does not yet run over this thread's window messages, so it
// runs on a thread of its own and this thread runs the message loop below.
// Once it does, set this to true: this thread then runs the owner loop alone.
constexpr bool kOwnerLoopOnWindowThread = false;

HWND ToHwnd(platform::WindowHandle h) {
  // Window handles are 32-bit values, sign-extended in 64-bit processes.
  return reinterpret_cast<HWND>(static_cast<std::intptr_t>(static_cast<std::int32_t>(h)));
}

// The window's thread runs the owner loop; the window's messages are among
// what the loop dispatches.
int RunOnOwnerLoop() {
  platform::OwnerLoop loop;
  TTrayOwner owner(loop);
  TfmNXUpdAppMain window(owner, [&loop] { loop.Stop(); });
  if (!window.Handle()) return 1;
  window.Show();
  loop.Run();
  return 0;
}

// INTERIM (until the owner loop runs over this thread's message queue): the
// owner loop on a thread of its own, and here a plain message loop with the
// dialog manager's keyboard handling (Tab between the buttons, Escape hides).
int RunOnOwnMessageLoop() {
  const std::unique_ptr<TTrayOwner> owner = TTrayOwner::OnOwnThread();
  int rc = 0;
  {
    TfmNXUpdAppMain window(*owner, [] { ::PostQuitMessage(0); });
    if (!window.Handle()) return 1;
    window.Show();
    MSG msg;
    for (;;) {
      const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0) {
        rc = static_cast<int>(msg.wParam);
        break;
      }
      if (got == -1) {
        rc = 1;
        break;
      }
      if (window.Handle() && ::IsDialogMessageW(window.Handle(), &msg)) continue;
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  return rc;
}

}  // namespace

int RunTrayShape(int /*argc*/, char** /*argv*/, const TCommandLine& c) {
  // One instance per logon session: the running one is found through the
  // shared block; the block is let go again at once.
  const platform::WindowHandle running = GetRunningInstanceWindow(kUpdAppBlockName);
  if (c.Exit) {
    // Sent, not posted: the running instance has begun to close when this returns.
    if (running) platform::SendInstanceMessage(running, engine::WM_UPD_EXIT, 0, 0);
    return 0;
  }
  if (running) {
    // A minimised window comes back; one hidden in the tray stays hidden.
    HWND h = ToHwnd(running);
    if (::IsIconic(h)) ::ShowWindow(h, SW_RESTORE);
    if (::IsWindowVisible(h)) ::SetForegroundWindow(h);
    return 0;
  }
  const int rc = kOwnerLoopOnWindowThread ? RunOnOwnerLoop() : RunOnOwnMessageLoop();
  std::fputs("NXUpdApp: ended\n", stderr);
  return rc;
}

}  // namespace nxr::app
