#pragma once
// Status reports of a running service to its service manager.
// Linux: the systemd notification protocol, one datagram to $NOTIFY_SOCKET
// (a path, or an abstract name after "@"); nothing when the variable is unset,
// as when the program runs by hand. Windows: nothing here; the control
// manager's status reports belong to ServiceHost.
// Any thread may report.
#include <string>

namespace nxr::platform {

// Sends the lines ("READY=1", "STATUS=...", "EXTEND_TIMEOUT_USEC=...", each
// ended by a newline). False when there is no manager to tell or it could not
// be told.
bool NotifyServiceManager(const std::string& lines);

}  // namespace nxr::platform
