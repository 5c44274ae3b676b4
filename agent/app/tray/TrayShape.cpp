#include "agent/app/tray/TrayShape.h"

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <unistd.h>

#include "agent/app/TTrayController.h"
#include "agent/app/tray/TfmNXUpdAppMain.h"
#include "agent/engine/WindowMessages.h"
#include "common/TSharedMem.h"
#include "platform/InstanceWindow.h"
#include "platform/ProgramLog.h"
#include "platform/SessionEnd.h"

namespace nxr::app {

int RunTrayShape(int argc, char** argv, const TCommandLine& c) {
  // One instance per logon session: the running one is found through the
  // shared block; the block is let go again at once.
  const platform::WindowHandle running = GetRunningInstanceWindow(kUpdAppBlockName);
  if (c.Exit) {
    if (running) platform::SendInstanceMessage(running, engine::WM_UPD_EXIT, 0, 0);
    return 0;
  }
  if (running) {
    platform::SendInstanceMessage(running, WM_SYSCOMMAND, SC_RESTORE, 0);
    return 0;
  }

  // This is the session's instance: its lines go to the user's own log file
  // ($XDG_STATE_HOME/nxupd/tray.log) as well as to stderr.
  platform::LogToUserLog("NXUpdApp");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8("ИСС КОРВИНА - Загрузка обновлений"));
  // The window hides into the tray; only an allowed close ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  TfmNXUpdAppMain window;
  // The session manager asks before the session ends (allowed) and then ends
  // the application: that end acts as "Завершить работу".
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &window, [&window](QSessionManager& manager) {
    if (!window.QueryEndSession()) manager.cancel();
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, [&window] { window.EndSession(true); });
  // A logout that ends the session's programs by signal (no session manager
  // asked first) is an end of session as well.
  std::unique_ptr<QSocketNotifier> sessionEnd;
  const int endFd = platform::SessionEndDescriptor();
  if (endFd >= 0) {
    sessionEnd = std::make_unique<QSocketNotifier>(endFd, QSocketNotifier::Read);
    QObject::connect(sessionEnd.get(), &QSocketNotifier::activated, &window, [&window, endFd] {
      char drained[16];
      while (::read(endFd, drained, sizeof drained) > 0) {
      }
      window.EndSession(true);
    });
  }
  window.show();
  const int rc = app.exec();
  TrayLog("ended");
  return rc;
}

}  // namespace nxr::app
