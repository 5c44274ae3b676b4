#include "platform/ServiceNotify.h"

#include "platform/win32/Win32.h"

namespace nxr::platform {

// The control manager knows only states, not texts: a report repeats the
// service's current status (and moves a pending step's check point on), which
// is what a service's status timer needs while a long step runs.
bool NotifyServiceManager(const std::string&) { return win32::ReportServiceStatusAgain(); }

}  // namespace nxr::platform
