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
#include <cstdio>
#include <future>
#include <limits>

#include "agent/app/TNXServiceManager.h"
#include "agent/app/tray/TQtLoopDriver.h"
#include "agent/app/tray/TTrayArt.h"
#include "agent/engine/Common.h"
#include "agent/engine/TextUtil.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/ControlFile.h"
#include "agent/shell/TDownloaderPair.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/LogonUser.h"
#include "platform/ProgramLaunch.h"

namespace nxr::app {
namespace {

const QString kCaption = QString::fromUtf8("Загрузка обновлений ИСС КОРВИНА");
const QString kIdleText = QString::fromUtf8("Приложение в режиме обслуживания");

void Log(const char* what, unsigned value = 0) {
  std::fprintf(stderr, "NXUpdApp: %s", what);
  if (value) std::fprintf(stderr, " 0x%x", value);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

using namespace engine;

const TfmNXUpdAppMain::TMessageEntry TfmNXUpdAppMain::kMessageTable[] = {
    {WM_UPD_STARTED, &TfmNXUpdAppMain::OnStarted},
    {WM_UPD_IDLE, &TfmNXUpdAppMain::OnIdle},
    {WM_UPD_EXIT, &TfmNXUpdAppMain::OnExit},
    {WM_UPD_HIDE, &TfmNXUpdAppMain::OnHide},
    {WM_UPD_COMMAND, &TfmNXUpdAppMain::OnCommand},
    {WM_UPD_PROGRESS, &TfmNXUpdAppMain::OnProgress},
    {WM_UPD_ERROR_ICON, &TfmNXUpdAppMain::OnErrorIcon},
    {WM_UPD_NO_REGISTRY, &TfmNXUpdAppMain::OnNoRegistry},
    {WM_UPD_FAILED, &TfmNXUpdAppMain::OnFailed},
    {WM_UPD_ALL_LOADED, &TfmNXUpdAppMain::OnAllLoaded},
    {WM_UPD_CANCELLED, &TfmNXUpdAppMain::OnCancelled},
    {WM_UPD_NO_CONNECTION, &TfmNXUpdAppMain::OnNoConnection},
    {WM_UPD_READY, &TfmNXUpdAppMain::OnReady},
    {WM_UPD_INCOMPLETE, &TfmNXUpdAppMain::OnIncomplete},
    {WM_SYSCOMMAND, &TfmNXUpdAppMain::OnSysCommand},
};

TfmNXUpdAppMain::TfmNXUpdAppMain()
    : loop_(MakeQtLoopDriver()),
      watch_([this](platform::FileWatch::Task t) { QMetaObject::invokeMethod(this, std::move(t), Qt::QueuedConnection); },
             [this] { ControlFileChanged(); }) {
  BuildControls();

  // The engine's messages: queued for the GUI thread whatever thread they come from.
  notifyHandle_ = platform::RegisterNotifyTarget([this](const platform::NotifyMessage& m, bool) -> std::intptr_t {
    PostMessage(m.message, m.wParam, m.lParam);
    return 0;
  });
  // The endpoint other starts of this session reach; its messages are handled
  // on the GUI thread while the sender waits.
  instanceWindow_ = std::make_unique<platform::InstanceWindow>(
      [this](std::uint32_t message, std::uint32_t wParam, std::int32_t lParam) -> std::int32_t {
        if (closing_) return 0;
        auto result = std::make_shared<std::promise<std::int32_t>>();
        auto answer = result->get_future();
        QMetaObject::invokeMethod(
            this,
            [this, result, message, wParam, lParam] {
              result->set_value(static_cast<std::int32_t>(HandleMessage(message, wParam, lParam)));
            },
            Qt::QueuedConnection);
        while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
          if (closing_) return 0;
        return answer.get();
      });
  instanceThread_ = std::thread([this] { instanceWindow_->RunMessageLoop(); });

  // 1. The shared block with this instance's window.
  sharedMem_ = std::make_unique<TSharedMem>(kUpdAppBlockName, 4);
  sharedMem_->WriteHandle(instanceWindow_->Handle());
  // 2.
  CloseAllowed = false;
  StopRequested = false;
  // 3.
  progressPanel->hide();
  SetTrayIcon(0);
  // 4.
  EnsureWorker();
  // 5.
  clientProgramPath_ = shell::ClientProgramPath();
  // 6.
  UserAction = false;
  // 7.
  const std::string controlFile = GetControlFilePath();
  EnsureFileExists(controlFile);
  watch_.Start(controlFile);
  Log(QSystemTrayIcon::isSystemTrayAvailable() ? "notification area found" : "no notification area yet");
  Log(("window ready, control file \"" + controlFile + "\", client program \"" + clientProgramPath_ + "\"").c_str());
}

TfmNXUpdAppMain::~TfmNXUpdAppMain() {
  ClosingSteps();
  closing_ = true;
  if (instanceWindow_) instanceWindow_->Quit();
  if (instanceThread_.joinable()) instanceThread_.join();
  platform::UnregisterNotifyTarget(notifyHandle_);
  sharedMem_.reset();
}

void TfmNXUpdAppMain::BuildControls() {
  setWindowTitle(kCaption);
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(321, 110);
  setWindowIcon(TrayIcon(0));
  QFont verdana(QStringLiteral("Verdana"), 8);

  groupBox = new QGroupBox(QString::fromUtf8("Текущее состояние"), this);
  groupBox->setGeometry(4, 2, 313, 64);
  QFont banner = verdana;
  banner.setBold(true);
  groupBox->setFont(banner);
  groupBox->setStyleSheet(QStringLiteral("QGroupBox { color: #008080; }"));

  statusPanel = new QLabel(kIdleText, groupBox);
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
  pbUpdProgress->setRange(0, 0);
  pbUpdProgress->setMaximum(0);
  pbUpdProgress->setRange(0, 1);
  pbUpdProgress->setValue(0);

  btnStart = new QPushButton(StartImage(), QString::fromUtf8("Старт"), this);
  btnStart->setGeometry(4, 72, 88, 32);
  btnStop = new QPushButton(StopImage(), QString::fromUtf8("Стоп"), this);
  btnStop->setGeometry(96, 72, 88, 32);
  btnStop->setEnabled(false);
  btnExit = new QPushButton(ExitImage(), QString::fromUtf8("Завершить работу"), this);
  btnExit->setGeometry(188, 72, 129, 32);
  for (QPushButton* b : {btnStart, btnStop, btnExit}) {
    b->setAutoDefault(false);
    b->setFont(verdana);
  }
  connect(btnStart, &QPushButton::clicked, this, [this] { StartClick(); });
  connect(btnStop, &QPushButton::clicked, this, [this] { StopClick(); });
  connect(btnExit, &QPushButton::clicked, this, [this] { ExitClick(); });

  trayMenu = new QMenu(this);
  miOpen = trayMenu->addAction(QString::fromUtf8("Открыть"));
  trayMenu->addSeparator();
  miStartDownload = trayMenu->addAction(QString::fromUtf8("Старт"));
  miStopDownload = trayMenu->addAction(QString::fromUtf8("Стоп"));
  miStopDownload->setEnabled(false);
  trayMenu->addSeparator();
  miQuit = trayMenu->addAction(QString::fromUtf8("Завершить работу"));
  connect(miOpen, &QAction::triggered, this, [this] { ShowFromTray(); });
  connect(miStartDownload, &QAction::triggered, this, [this] { StartClick(); });
  connect(miStopDownload, &QAction::triggered, this, [this] { StopClick(); });
  connect(miQuit, &QAction::triggered, this, [this] { ExitClick(); });

  trayIcon = new QSystemTrayIcon(TrayIcon(0), this);
  trayIcon->setToolTip(QString::fromUtf8("ИСС КОРВИНА - загрузка обновлений"));
  trayIcon->setContextMenu(trayMenu);
  connect(trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::DoubleClick) ShowFromTray();
  });
  connect(trayIcon, &QSystemTrayIcon::messageClicked, this, [this] { BalloonClick(); });
  trayIcon->show();

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

// ------------------------------------------------------------------ messages

std::intptr_t TfmNXUpdAppMain::HandleMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  for (const TMessageEntry& e : kMessageTable) {
    if (e.Message == message) {
      if (message != WM_UPD_PROGRESS) Log("message", message);
      (this->*e.Handler)(wParam, lParam);
      return 0;
    }
  }
  return 0;
}

void TfmNXUpdAppMain::PostMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  QMetaObject::invokeMethod(
      this, [this, message, wParam, lParam] { HandleMessage(message, wParam, lParam); }, Qt::QueuedConnection);
}

void TfmNXUpdAppMain::SetBusyState() {
  btnStart->setEnabled(false);
  miStartDownload->setEnabled(false);
  btnStop->setEnabled(true);
  miStopDownload->setEnabled(true);
  statusPanel->setText(QString::fromUtf8("Идет загрузка обновлений"));
}

void TfmNXUpdAppMain::SetIdleState(const QString& text) {
  btnStart->setEnabled(true);
  miStartDownload->setEnabled(true);
  btnStop->setEnabled(false);
  miStopDownload->setEnabled(false);
  statusPanel->setText(text);
  progressPanel->hide();
  StopRequested = false;
}

void TfmNXUpdAppMain::SetTrayIcon(int index) {
  iconIndex_ = index;
  trayIcon->setIcon(TrayIcon(index));
}

void TfmNXUpdAppMain::OnStarted(std::uintptr_t, std::intptr_t) {
  SetBusyState();
  SetTrayIcon(0);
}
void TfmNXUpdAppMain::OnIdle(std::uintptr_t, std::intptr_t) { SetIdleState(kIdleText); }
void TfmNXUpdAppMain::OnExit(std::uintptr_t, std::intptr_t) { ExitClick(); }
void TfmNXUpdAppMain::OnHide(std::uintptr_t, std::intptr_t) { hide(); }

void TfmNXUpdAppMain::OnCommand(std::uintptr_t, std::intptr_t command) {
  UserAction = true;
  switch (command) {
    case UPD_CMD_RELOAD:
      if (worker_ && worker_->Running())
        worker_->Post(UPD_CMD_RELOAD, 0);
      else
        EnsureWorker();
      break;
    case UPD_CMD_EXIT: ExitClick(); break;
    case UPD_CMD_STOP: StopClick(); break;
    case UPD_CMD_START: StartClick(); break;
    default: break;
  }
}

void TfmNXUpdAppMain::OnProgress(std::uintptr_t, std::intptr_t) {
  const TDownloadProgressRecord p = DownloadProgress.Load();
  progressPanel->show();
  progressPanel->raise();
  lbStatus->setText(QString::fromUtf8("Загрузка обновления № ") + QString::number(p.UpdateId));
  lbDetail->setText(QString::fromUtf8("Загружено ") + QString::fromStdString(FormatSizeText(p.DoneBytes)) +
                    QString::fromUtf8(" из ") + QString::fromStdString(FormatSizeText(p.TotalBytes)));
  // The bar counts in 32 bits: updates over 2 GiB are shown in coarser steps.
  std::int64_t total = p.TotalBytes < 0 ? 0 : p.TotalBytes;
  std::int64_t done = p.DoneBytes < 0 ? 0 : std::min(p.DoneBytes, total);
  int shift = 0;
  while ((total >> shift) > std::numeric_limits<int>::max()) ++shift;
  pbUpdProgress->setRange(0, static_cast<int>(total >> shift));
  pbUpdProgress->setValue(static_cast<int>(done >> shift));
}

void TfmNXUpdAppMain::OnErrorIcon(std::uintptr_t, std::intptr_t) { SetTrayIcon(1); }
void TfmNXUpdAppMain::OnNoRegistry(std::uintptr_t, std::intptr_t) {
  SetIdleState(QString::fromUtf8("Отсутствуют необходимые для работы ключи реестра"));
}
void TfmNXUpdAppMain::OnFailed(std::uintptr_t, std::intptr_t) {
  SetIdleState(QString::fromUtf8("При загрузке обновлений произошла ошибка"));
}
void TfmNXUpdAppMain::OnAllLoaded(std::uintptr_t, std::intptr_t) {
  SetIdleState(QString::fromUtf8("Все доступные обновления загружены"));
}
void TfmNXUpdAppMain::OnCancelled(std::uintptr_t, std::intptr_t) {
  SetIdleState(QString::fromUtf8("Загрузка обновлений отменена"));
}
void TfmNXUpdAppMain::OnNoConnection(std::uintptr_t, std::intptr_t) {
  SetIdleState(QString::fromUtf8("Невозможно подключиться к Интернет"));
}
void TfmNXUpdAppMain::OnIncomplete(std::uintptr_t, std::intptr_t) {
  SetIdleState(QString::fromUtf8("Не все обновления были загружены"));
}

void TfmNXUpdAppMain::OnReady(std::uintptr_t, std::intptr_t) {
  if (UserAction) {
    UserAction = false;
    return;
  }
  if (ServiceExists(kUpgServiceName)) return;
  trayIcon->showMessage(QString::fromUtf8("ИСС КОРВИНА"), QString::fromUtf8("Новые обновления готовы к установке"),
                        QSystemTrayIcon::Information, 20000);
  Log("balloon shown");
}

// A second start of this session: a minimised window comes back and to the
// front; a hidden one stays hidden.
void TfmNXUpdAppMain::OnSysCommand(std::uintptr_t command, std::intptr_t) {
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

void TfmNXUpdAppMain::StartClick() {
  StopRequested = false;
  UserAction = true;
  if (!worker_ || !worker_->Running()) EnsureWorker();
  if (worker_) worker_->Post(UPD_CMD_START, 1);
}

void TfmNXUpdAppMain::StopClick() {
  StopRequested = true;
  UserAction = true;
  WakeEvent.Set();
  if (worker_) worker_->Post(UPD_CMD_STOP, 0);
}

void TfmNXUpdAppMain::ExitClick() {
  CloseAllowed = true;
  close();
}

void TfmNXUpdAppMain::ShowFromTray() {
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  showNormal();
  raise();
  activateWindow();
}

void TfmNXUpdAppMain::BalloonClick() {
  if (clientProgramPath_.empty()) return;
  Log(platform::LaunchProgram(clientProgramPath_) ? "client program started" : "client program could not be started");
}

// ------------------------------------------------------------------- worker

void TfmNXUpdAppMain::EnsureWorker() {
  const platform::NotifyHandle window = notifyHandle_;
  const std::string temp = platform::TempFolder();
  const std::string program = platform::ProgramPath();
  shell::EnsureWorker(worker_, [&] {
    return std::make_unique<shell::TClassUpdAppThread>(window, temp, program, shell::DownloadersOn(loop_));
  });
}

void TfmNXUpdAppMain::EndWorker() { shell::EndWorker(worker_); }

// ------------------------------------------------------------- control file

void TfmNXUpdAppMain::ControlFileChanged() {
  try {
    const std::string path{TrimBlanks(watch_.Path())};
    if (path.empty() || !platform::FileExists(path)) return;
    const auto command = shell::ReadControlFile(path);
    if (!command) return;
    switch (command->Command) {
      case UPD_CMD_RELOAD:
      case UPD_CMD_STOP:
      case UPD_CMD_START:
        if (command->UserName == platform::LogonUserName()) PostMessage(WM_UPD_COMMAND, 0, command->Command);
        break;
      case UPD_CMD_EXIT: PostMessage(WM_UPD_COMMAND, 0, UPD_CMD_EXIT); break;
      default: break;
    }
  } catch (...) {
    // A control file that cannot be read drops its command.
  }
}

// ------------------------------------------------------------ window events

void TfmNXUpdAppMain::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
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

void TfmNXUpdAppMain::reject() { close(); }

void TfmNXUpdAppMain::closeEvent(QCloseEvent* event) {
  if (!CloseAllowed) {
    event->ignore();
    hide();
    Log("hidden into the tray");
    return;
  }
  event->accept();
  ClosingSteps();
  Log("closing");
  QCoreApplication::quit();
}

void TfmNXUpdAppMain::ClosingSteps() {
  if (closedDown_) return;
  closedDown_ = true;
  watch_.Stop();
  StopRequested = true;
  WakeEvent.Set();
  EndWorker();
}

void TfmNXUpdAppMain::EndSession(bool ending) {
  if (!ending || closedDown_) return;
  Log("end of session");
  ExitClick();
}

}  // namespace nxr::app
