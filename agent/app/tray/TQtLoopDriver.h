#pragma once
// The owner loop on Qt's event loop: the tray's GUI thread is the owner of
// the downloaders, so their transfers, timers and completions run between
// the window's own events, with no second loop and no polling.
#include <memory>

#include "platform/OwnerLoop.h"

namespace nxr::app {

// Made on the GUI thread (a QCoreApplication must exist).
std::unique_ptr<platform::OwnerLoopDriver> MakeQtLoopDriver();

}  // namespace nxr::app
