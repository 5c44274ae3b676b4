#pragma once
// The tray's pictures, drawn at run time: the two tray icons (0 normal, 1
// error) and the images of the three buttons. GUI thread only.
#include <QIcon>

namespace nxr::app {

QIcon TrayIcon(int index);  // 0 normal, 1 error
QIcon StartImage();
QIcon StopImage();
QIcon ExitImage();

}  // namespace nxr::app
