#pragma once
// The tray window on Windows: a small fixed window that spends its life hidden
// behind an icon in the notification area. It owns the update worker, shows
// the state of the pass in hand, lets the user start and stop a pass or quit,
// obeys the control file of the installation and announces new updates by a
// balloon. Its rules (message table, texts, balloon, control file) are
// TTrayLogic's and its steps TTrayController's; this class paints them with
// plain Win32 controls.
//
// The window is also this desktop instance's window: its handle is published
// in the shared block "CRVNA_VER1_UPD_APP", and a second start's messages
// (WM_UPD_EXIT, WM_SYSCOMMAND/SC_RESTORE) reach its window procedure directly.
// It is the engine's notify target as well: the worker and the downloaders
// post (or send) their WM_UPD_* messages to this window's handle.
//
// Threads:
//  - creation, the window procedure, the tray icon and every handler of the
//    message table run on the thread that creates the window (the main
//    thread), which must run a message loop;
//  - the worker and its downloaders are created and ended on the owner
//    loop's thread through TTrayOwner::Call;
//  - the worker's and the downloaders' messages come in through the window's
//    queue (posted) or as sent messages, from their own threads;
//  - the control-file watch waits on its own thread and hands each report to
//    the window's thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/app/TTrayController.h"
#include "agent/app/tray_win32/TTrayOwner.h"
#include "agent/shell/TClassUpdAppThread.h"
#include "common/TSharedMem.h"
#include "platform/win32/Win32.h"

#include <shellapi.h>

namespace nxr::app {

class TfmNXUpdAppMain : private TTrayView {
 public:
  // Creates the window (hidden; Show shows it the first time) and runs the
  // creation steps: shared block, worker, client path, control-file watch.
  // onDestroyed runs on the window's thread once the window is gone: the
  // owner then ends its message loop.
  TfmNXUpdAppMain(TTrayOwner& owner, std::function<void()> onDestroyed);
  ~TfmNXUpdAppMain();
  TfmNXUpdAppMain(const TfmNXUpdAppMain&) = delete;
  TfmNXUpdAppMain& operator=(const TfmNXUpdAppMain&) = delete;

  HWND Handle() const { return hwnd_; }
  // The first showing: the window shows itself and then posts WM_UPD_HIDE.
  void Show();

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam);

  // What the controller has the window show.
  void ShowBusy() override;
  void ShowIdle(const char* text) override;
  void ShowProgress(const TProgressView& view) override;
  void SetTrayIcon(int index) override;
  void HideWindow() override;
  void ShowBalloon() override;
  void CloseWindow() override;
  void PostCommand(std::int32_t command) override;

  void BuildControls();
  void AddTrayIcon();
  void ShowTrayMenu();
  void OnSysRestore();
  void ShowFromTray();
  void CloseByFrame();
  void RunPostedTasks();

  int Px(int pixels96) const;  // a length of the 96-DPI layout at the screen's DPI

  std::unique_ptr<TSharedMem> sharedMem_;
  TTrayOwner& owner_;
  std::function<void()> onDestroyed_;
  HWND hwnd_ = nullptr;
  int dpi_ = 96;
  bool shownOnce_ = false;
  int iconIndex_ = 0;
  UINT taskbarCreated_ = 0;

  // Work the watch's thread hands to the window's thread.
  std::mutex postedLock_;
  std::deque<std::function<void()>> posted_;
  // The worker, the control file and the user's actions.
  std::unique_ptr<TTrayController> controller_;

  HFONT font_ = nullptr;
  HFONT bannerFont_ = nullptr;
  HBRUSH faceBrush_ = nullptr;
  HICON trayIcons_[2] = {};
  HICON bigIcon_ = nullptr;
  HICON buttonIcons_[3] = {};
  HMENU trayMenu_ = nullptr;
  NOTIFYICONDATAW tray_{};
  bool trayAdded_ = false;

  HWND btnStart = nullptr;
  HWND btnStop = nullptr;
  HWND btnExit = nullptr;
  HWND groupBox = nullptr;
  HWND groupCaption = nullptr;
  HWND statusPanel = nullptr;    // RzPanel2
  HWND progressPanel = nullptr;  // RzPanel3
  HWND lbStatus = nullptr;
  HWND lbDetail = nullptr;
  HWND pbUpdProgress = nullptr;
};

}  // namespace nxr::app
