#pragma once
// What both tray windows (Qt on Linux, Win32 on Windows) do, apart from
// drawing: the creation steps, the agent's messages by the rules of
// TTrayLogic, the user's actions (start, stop, exit, the balloon's click),
// the control file and the closing steps. It owns the update worker and the
// control-file watch; the window owns the controls and the tray icon and
// draws what the controller tells its TTrayView.
//
// Threads: everything on the window's thread, but the watch's poster, which
// hands the watch's report to that thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/app/TTrayLogic.h"
#include "agent/shell/TClassUpdAppThread.h"
#include "platform/FileWatch.h"

namespace nxr::app {

// Writes "NXUpdApp: <what>[ 0x<value>]" to the diagnostics (standard error);
// the desktop tests read these lines.
void TrayLog(const std::string& what, unsigned value = 0);

class TTrayView {
 public:
  // Buttons and menu for a pass in hand; the status panel says so.
  virtual void ShowBusy() = 0;
  // Buttons and menu for no pass; the status panel shows `text`; the
  // progress panel goes.
  virtual void ShowIdle(const char* text) = 0;
  virtual void ShowProgress(const TProgressView& view) = 0;
  virtual void SetTrayIcon(int index) = 0;
  virtual void HideWindow() = 0;
  virtual void ShowBalloon() = 0;
  // Closes the window for good (closing is allowed by now).
  virtual void CloseWindow() = 0;
  // Queues WM_UPD_COMMAND with the command to the window itself.
  virtual void PostCommand(std::int32_t command) = 0;

 protected:
  ~TTrayView() = default;
};

class TTrayController {
 public:
  using WorkerMaker = std::function<std::unique_ptr<shell::TClassUpdAppThread>()>;
  // Runs a step on the thread that owns the worker's downloaders and waits
  // for it; by default the step runs at once.
  using OnOwner = std::function<void(const std::function<void()>&)>;

  TTrayController(TTrayView& view, platform::FileWatch::Poster poster, WorkerMaker makeWorker,
                  OnOwner onOwner = {});
  ~TTrayController();
  TTrayController(const TTrayController&) = delete;
  TTrayController& operator=(const TTrayController&) = delete;

  // The creation steps once the window stands: the worker, the client
  // program's path, the control file and its watch. Logs "window ready".
  void Begin();
  // One of the agent's messages (TTrayLogic's table); false for any other.
  bool HandleAgentMessage(std::uint32_t message, std::intptr_t lParam);

  // The user's actions.
  void StartClick();
  void StopClick();
  void ExitClick();
  void BalloonClick();

  // Closing by the frame hides the window unless closing is allowed.
  bool CloseAllowed() const { return closeAllowed_; }
  void AllowClose() { closeAllowed_ = true; }
  // The watch stops, a pass in hand is stopped, the worker ends; once only.
  void ClosingSteps();
  bool ClosedDown() const { return closedDown_; }

 private:
  void OnCommand(std::intptr_t command);
  void EnsureWorker();
  void ControlFileChanged();

  TTrayView& view_;
  WorkerMaker makeWorker_;
  OnOwner onOwner_;
  std::unique_ptr<shell::TClassUpdAppThread> worker_;
  bool closeAllowed_ = false;
  bool userAction_ = false;
  bool closedDown_ = false;
  std::string clientProgramPath_;
  platform::FileWatch watch_;
};

}  // namespace nxr::app
