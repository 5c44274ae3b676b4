// The desktop shape on Windows: one instance per logon session, living in the
// notification area, with the tray window as this instance's window.
#include "agent/app/tray/TrayShape.h"

#include <memory>

#include "agent/app/TTrayController.h"
#include "agent/app/TTrayLogic.h"
#include "agent/app/tray_win32/TTrayOwner.h"
#include "agent/app/tray_win32/TfmNXUpdAppMain.h"
#include "agent/engine/WindowMessages.h"
#include "common/TSharedMem.h"
#include "platform/InstanceWindow.h"
#include "platform/MessageLoop.h"
#include "platform/ProgramLog.h"
#include "platform/win32/Win32.h"

namespace nxr::app {
namespace {

HWND ToHwnd(platform::WindowHandle h) {
  // Window handles are 32-bit values, sign-extended in 64-bit processes.
  return reinterpret_cast<HWND>(static_cast<std::intptr_t>(static_cast<std::int32_t>(h)));
}

// The window's thread runs the owner loop, over its message queue: the
// window's messages, the downloaders' transfers and timers and the engine's
// messages are all dispatched by it, and the window's keys (Tab between the
// buttons, Escape) go through the dialog manager.
int RunOnOwnerLoop() {
  platform::OwnerLoop loop;
  TTrayOwner owner(loop);
  TfmNXUpdAppMain window(owner, [&loop] { loop.Stop(); });
  if (!window.Handle()) return 1;
  platform::SetDialogForKeys(reinterpret_cast<std::uintptr_t>(window.Handle()));
  window.Show();
  loop.Run();
  platform::SetDialogForKeys(0);
  return 0;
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
  // This is the session's instance. A program without a console: its lines
  // go to the Application event log as well, under the source "NXUpdApp".
  platform::LogToUserLog("NXUpdApp");
  const int rc = RunOnOwnerLoop();
  TrayLog("ended");
  return rc;
}

}  // namespace nxr::app
