#pragma once
// The tray window: a small fixed dialog that spends its life hidden behind an
// icon in the notification area. It owns the update worker, shows the state
// of the pass in hand, lets the user start and stop a pass or quit, obeys the
// control file of the installation and announces new updates by a balloon.
//
// Threads:
//  - the window, its controls, the tray icon and every handler of the message
//    table run on the GUI thread;
//  - the engine's messages arrive through the notify seam from the worker's
//    and the owner loop's threads and are queued to the GUI thread (messages
//    the engine sends synchronously are queued as well, so that an engine
//    thread never waits for a GUI thread that waits for it);
//  - the worker's downloaders belong to the GUI thread: their owner loop runs
//    on Qt's event loop (TQtLoopDriver), so their transfers, timers and
//    completions are handled between the window's own events;
//  - messages of the instance endpoint (a second start's "exit") arrive on the
//    endpoint's thread and are handed to the GUI thread, the sender waiting
//    for the result;
//  - the control-file watch reports on the GUI thread.
#include <QDialog>
#include <QSystemTrayIcon>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "agent/app/TTrayController.h"
#include "agent/app/TTrayLogic.h"
#include "agent/shell/TClassUpdAppThread.h"
#include "common/TSharedMem.h"
#include "platform/InstanceWindow.h"
#include "platform/NotifyTarget.h"
#include "platform/OwnerLoop.h"

class QAction;
class QFrame;
class QGroupBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;

namespace nxr::app {

// A second start's request to show a minimised instance (restore, bring to front).
inline constexpr std::uint32_t WM_SYSCOMMAND = 0x0112;
inline constexpr std::uint32_t SC_RESTORE = 0xF120;

class TfmNXUpdAppMain : public QDialog, private TTrayView {
 public:
  TfmNXUpdAppMain();
  ~TfmNXUpdAppMain() override;

  // GUI thread: runs the message's handler; unknown messages are ignored.
  std::intptr_t HandleMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
  // Any thread: queues the message for the GUI thread.
  void PostMessage(std::uint32_t message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

  // End of the session: the query is allowed; the end itself quits.
  bool QueryEndSession() const { return true; }
  void EndSession(bool ending);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  void reject() override;  // Escape closes by the frame's rules

 private:
  // What the controller has the window show.
  void ShowBusy() override;
  void ShowIdle(const char* text) override;
  void ShowProgress(const TProgressView& view) override;
  void SetTrayIcon(int index) override;
  void HideWindow() override { hide(); }
  void ShowBalloon() override;
  void CloseWindow() override { close(); }
  void PostCommand(std::int32_t command) override;

  void OnSysCommand(std::uintptr_t command, std::intptr_t);
  void ShowFromTray();
  void BuildControls();

  // The downloaders' loop, on Qt's: first, so that it outlives the worker.
  platform::OwnerLoop loop_;
  std::unique_ptr<TSharedMem> sharedMem_;
  platform::NotifyHandle notifyHandle_ = 0;
  std::unique_ptr<platform::InstanceWindow> instanceWindow_;
  std::thread instanceThread_;
  std::atomic<bool> closing_{false};
  bool shownOnce_ = false;
  // The worker, the control file and the user's actions.
  std::unique_ptr<TTrayController> controller_;

  QPushButton* btnStart = nullptr;
  QPushButton* btnStop = nullptr;
  QPushButton* btnExit = nullptr;
  QGroupBox* groupBox = nullptr;
  QLabel* statusPanel = nullptr;  // RzPanel2
  QFrame* progressPanel = nullptr;  // RzPanel3
  QLabel* lbStatus = nullptr;
  QLabel* lbDetail = nullptr;
  QProgressBar* pbUpdProgress = nullptr;
  QSystemTrayIcon* trayIcon = nullptr;
  QMenu* trayMenu = nullptr;
  QAction* miOpen = nullptr;
  QAction* miStartDownload = nullptr;
  QAction* miStopDownload = nullptr;
  QAction* miQuit = nullptr;
};

}  // namespace nxr::app
