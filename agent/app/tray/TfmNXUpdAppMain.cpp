/*
 * Implements the Qt tray window: it builds the dialog, its buttons, the tray menu and the tray
 * icon, and it serves as the TTrayView that TTrayController drives. Engine messages, requests from
 * other starts of the session and the window's own messages all become queued calls to
 * HandleMessage on the GUI thread, which hands agent messages to the controller. The instance
 * endpoint runs its message loop on instanceThread_, and each request there waits for the GUI
 * thread's answer unless closing_ is set. The destructor undoes the set-up in order: the
 * controller's steps, the instance thread, the controller, the notify target and the shared block.
 */
#include "agent/app/tray/TfmNXUpdAppMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <chrono>
#include <future>

#include "agent/app/tray/TQtLoopDriver.h"
#include "agent/app/tray/TTrayArt.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/TDownloaderPair.h"
#include "platform/Folders.h"

namespace nxr::app {

using namespace engine;

TfmNXUpdAppMain::TfmNXUpdAppMain() : loop_(MakeQtLoopDriver()) {
  BuildControls();

  // The engine's messages: queued for the GUI thread whatever thread they come from.
  notifyHandle_ = platform::RegisterNotifyTarget([this](const platform::NotifyMessage& m, bool) -> std::intptr_t {
    // Any thread may call this. The message is only queued, and the return value is always 0,
    // never the handler's answer.
    PostMessage(m.message, m.wParam, m.lParam);
    return 0;
  });
  // The endpoint other starts of this session reach; its messages are handled
  // on the GUI thread while the sender waits.
  instanceWindow_ = std::make_unique<platform::InstanceWindow>(
      [this](std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) -> std::int32_t {
        if (closing_) return 0;
        // The promise lives in a shared pointer, so the queued call can still set it after this
        // function has given up and returned.
        auto result = std::make_shared<std::promise<std::int32_t>>();
        auto answer = result->get_future();
        QMetaObject::invokeMethod(
            this,
            [this, result, message, wParam, lParam] {
              result->set_value(static_cast<std::int32_t>(HandleMessage(message, wParam, lParam)));
            },
            Qt::QueuedConnection);
        // The destructor sets closing_ and then joins this thread from the GUI thread, which
        // cannot run the queued call meanwhile. Polling every 200 ms lets the wait end instead of
        // blocking that join.
        while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
          if (closing_) return 0;
        return answer.get();
      });
  instanceThread_ = std::thread([this] { instanceWindow_->RunMessageLoop(); });

  // 1. The shared block with this instance's window.
  sharedMem_ = std::make_unique<TSharedMem>(kUpdAppBlockName, 4);
  sharedMem_->WriteHandle(instanceWindow_->Handle());
  // 3. (before the controller's steps)
  progressPanel->hide();
  SetTrayIcon(0);
  const platform::NotifyHandle window = notifyHandle_;
  // Partial downloads stay in a folder of this user's alone, not in the
  // shared temporary folder that every user of the machine can write.
  std::string refusal;
  // When no private folder can be had, partsHome stays empty and is passed on as is; the log line
  // then says the upgrades folder serves.
  const std::string partsHome = platform::PrivateTempFolder(refusal).value_or(std::string());
  if (partsHome.empty()) TrayLog("no private folder for partial downloads (" + refusal + "), the upgrades folder serves");
  controller_ = std::make_unique<TTrayController>(
      static_cast<TTrayView&>(*this),
      [this](platform::FileWatch::Task t) { QMetaObject::invokeMethod(this, std::move(t), Qt::QueuedConnection); },
      [this, window, partsHome] {
        return std::make_unique<shell::TClassUpdAppThread>(window, partsHome, platform::ProgramPath(),
                                                           shell::DownloadersOn(loop_));
      });
  TrayLog(QSystemTrayIcon::isSystemTrayAvailable() ? "notification area found" : "no notification area yet");
  // 2., 4. to 7.
  controller_->Begin();
}

TfmNXUpdAppMain::~TfmNXUpdAppMain() {
  // The order matters. The controller's closing steps run first, closing_ is set before Quit so a
  // pending request stops waiting, and the thread is joined before the controller its queued calls
  // use is reset.
  if (controller_) controller_->ClosingSteps();
  closing_ = true;
  if (instanceWindow_) instanceWindow_->Quit();
  if (instanceThread_.joinable()) instanceThread_.join();
  controller_.reset();
  platform::UnregisterNotifyTarget(notifyHandle_);
  sharedMem_.reset();
}

void TfmNXUpdAppMain::BuildControls() {
  setWindowTitle(QString::fromUtf8(traytext::kCaption));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(321, 110);
  setWindowIcon(TrayIcon(0));
  QFont verdana(QStringLiteral("Verdana"), 8);

  groupBox = new QGroupBox(QString::fromUtf8(traytext::kGroup), this);
  groupBox->setGeometry(4, 2, 313, 64);
  QFont banner = verdana;
  banner.setBold(true);
  groupBox->setFont(banner);
  groupBox->setStyleSheet(QStringLiteral("QGroupBox { color: #008080; }"));

  statusPanel = new QLabel(QString::fromUtf8(traytext::kIdle), groupBox);
  statusPanel->setGeometry(6, 18, 301, 40);
  statusPanel->setAlignment(Qt::AlignCenter);
  statusPanel->setFont(verdana);
  statusPanel->setStyleSheet(QStringLiteral("color: black;"));

  progressPanel = new QFrame(groupBox);
  progressPanel->setGeometry(6, 18, 301, 40);
  progressPanel->setStyleSheet(QStringLiteral("color: black;"));
  // It covers the status panel whole while it is shown.
  progressPanel->setAutoFillBackground(true);
  lbStatus = new QLabel(progressPanel);
  lbStatus->setGeometry(2, 0, 297, 14);
  lbStatus->setFont(verdana);
  lbDetail = new QLabel(progressPanel);
  lbDetail->setGeometry(2, 13, 297, 14);
  lbDetail->setFont(verdana);
  pbUpdProgress = new QProgressBar(progressPanel);
  pbUpdProgress->setGeometry(2, 28, 297, 11);
  pbUpdProgress->setTextVisible(false);
  // The range goes to 0..0 and then to 0..1 with value 0, so the bar starts empty and not in the
  // busy, indeterminate state that a 0..0 range shows.
  pbUpdProgress->setRange(0, 0);
  pbUpdProgress->setMaximum(0);
  pbUpdProgress->setRange(0, 1);
  pbUpdProgress->setValue(0);

  btnStart = new QPushButton(StartImage(), QString::fromUtf8(traytext::kStart), this);
  btnStart->setGeometry(4, 72, 88, 32);
  btnStop = new QPushButton(StopImage(), QString::fromUtf8(traytext::kStop), this);
  btnStop->setGeometry(96, 72, 88, 32);
  btnStop->setEnabled(false);
  btnExit = new QPushButton(ExitImage(), QString::fromUtf8(traytext::kExit), this);
  btnExit->setGeometry(188, 72, 129, 32);
  for (QPushButton* b : {btnStart, btnStop, btnExit}) {
    // setAutoDefault(false) keeps Enter in the dialog from pressing one of these buttons.
    b->setAutoDefault(false);
    b->setFont(verdana);
  }
  connect(btnStart, &QPushButton::clicked, this, [this] { controller_->StartClick(); });
  connect(btnStop, &QPushButton::clicked, this, [this] { controller_->StopClick(); });
  connect(btnExit, &QPushButton::clicked, this, [this] { controller_->ExitClick(); });

  trayMenu = new QMenu(this);
  miOpen = trayMenu->addAction(QString::fromUtf8(traytext::kOpen));
  trayMenu->addSeparator();
  miStartDownload = trayMenu->addAction(QString::fromUtf8(traytext::kStart));
  miStopDownload = trayMenu->addAction(QString::fromUtf8(traytext::kStop));
  miStopDownload->setEnabled(false);
  trayMenu->addSeparator();
  miQuit = trayMenu->addAction(QString::fromUtf8(traytext::kExit));
  connect(miOpen, &QAction::triggered, this, [this] { ShowFromTray(); });
  connect(miStartDownload, &QAction::triggered, this, [this] { controller_->StartClick(); });
  connect(miStopDownload, &QAction::triggered, this, [this] { controller_->StopClick(); });
  connect(miQuit, &QAction::triggered, this, [this] { controller_->ExitClick(); });

  trayIcon = new QSystemTrayIcon(TrayIcon(0), this);
  trayIcon->setToolTip(QString::fromUtf8(traytext::kHint));
  trayIcon->setContextMenu(trayMenu);
  connect(trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::DoubleClick) ShowFromTray();
  });
  connect(trayIcon, &QSystemTrayIcon::messageClicked, this, [this] { controller_->BalloonClick(); });
  trayIcon->show();

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // The window is centred on the primary screen's free area. With no primary screen it keeps its
    // default place.
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

// ------------------------------------------------------------------ messages

std::intptr_t TfmNXUpdAppMain::HandleMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  // WM_SYSCOMMAND is handled by the window itself, never by the controller. Every other message
  // goes to the controller, and the result is always 0.
  if (message == WM_SYSCOMMAND) {
    OnSysCommand(wParam, lParam);
    return 0;
  }
  if (controller_) controller_->HandleAgentMessage(message, lParam);
  return 0;
}

void TfmNXUpdAppMain::PostMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  QMetaObject::invokeMethod(
      this, [this, message, wParam, lParam] { HandleMessage(message, wParam, lParam); }, Qt::QueuedConnection);
}

void TfmNXUpdAppMain::PostCommand(std::int32_t command) { PostMessage(WM_UPD_COMMAND, 0, command); }

void TfmNXUpdAppMain::ShowBusy() {
  btnStart->setEnabled(false);
  miStartDownload->setEnabled(false);
  btnStop->setEnabled(true);
  miStopDownload->setEnabled(true);
  statusPanel->setText(QString::fromUtf8(traytext::kBusy));
}

void TfmNXUpdAppMain::ShowIdle(const char* text) {
  btnStart->setEnabled(true);
  miStartDownload->setEnabled(true);
  btnStop->setEnabled(false);
  miStopDownload->setEnabled(false);
  statusPanel->setText(QString::fromUtf8(text));
  progressPanel->hide();
}

void TfmNXUpdAppMain::SetTrayIcon(int index) { trayIcon->setIcon(TrayIcon(index)); }

void TfmNXUpdAppMain::ShowProgress(const TProgressView& v) {
  progressPanel->show();
  // raise puts the progress frame above the status label, which occupies the same rectangle.
  progressPanel->raise();
  lbStatus->setText(QString::fromUtf8(v.StatusText.c_str()));
  lbDetail->setText(QString::fromUtf8(v.DetailText.c_str()));
  // BarMax is 0 only when the total is 0 or less, and the bar shows that as its busy state.
  pbUpdProgress->setRange(0, v.BarMax);
  pbUpdProgress->setValue(v.BarPos);
}

void TfmNXUpdAppMain::ShowBalloon() {
  trayIcon->showMessage(QString::fromUtf8(traytext::kBalloonTitle), QString::fromUtf8(traytext::kBalloonText),
                        QSystemTrayIcon::Information, static_cast<int>(kBalloonTimeoutMs));
  TrayLog("balloon shown");
}

// A second start of this session: a minimised window comes back and to the
// front; a hidden one stays hidden.
void TfmNXUpdAppMain::OnSysCommand(std::uintptr_t command, std::intptr_t) {
  // Every system command other than restore is ignored.
  if (command != SC_RESTORE) return;
  if (isMinimized()) {
    showNormal();
    raise();
    activateWindow();
  } else if (isVisible()) {
    raise();
    activateWindow();
  }
}

// -------------------------------------------------------------- user actions

void TfmNXUpdAppMain::ShowFromTray() {
  // The minimised flag is cleared first, so that showNormal brings back a window that was
  // minimised into the tray.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  showNormal();
  raise();
  activateWindow();
}

// ------------------------------------------------------------ window events

void TfmNXUpdAppMain::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only the first show posts WM_UPD_HIDE to the window itself. The window goes to the tray once
  // the show has finished, not inside this event.
  if (!shownOnce_) {
    shownOnce_ = true;
    PostMessage(WM_UPD_HIDE);
  }
}

void TfmNXUpdAppMain::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // Minimising hides the window into the tray.
  if (event->type() == QEvent::WindowStateChange && isMinimized())
    QMetaObject::invokeMethod(this, [this] { hide(); }, Qt::QueuedConnection);
}

// Escape and other rejects go through close, so closeEvent decides between hiding and quitting.
void TfmNXUpdAppMain::reject() { close(); }

void TfmNXUpdAppMain::closeEvent(QCloseEvent* event) {
  // Without the controller's permission a close only hides the window. ExitClick, AllowClose and
  // the end of the session grant that permission.
  if (!controller_->CloseAllowed()) {
    event->ignore();
    hide();
    TrayLog("hidden into the tray");
    return;
  }
  event->accept();
  controller_->ClosingSteps();
  TrayLog("closing");
  // ClosingSteps runs before the application loop is told to quit. The destructor calls it again,
  // and the controller's guard makes that second call do nothing.
  QCoreApplication::quit();
}

void TfmNXUpdAppMain::EndSession(bool ending) {
  // A session that is not ending, or a controller already closed down, leaves the window as it is.
  if (!ending || controller_->ClosedDown()) return;
  TrayLog("end of session");
  controller_->ExitClick();
}

}  // namespace nxr::app
