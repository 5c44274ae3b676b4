#pragma once
// What a status report asks of the system, changing nothing: whether a
// service runs and whether a path is known to be absent. Any thread.
#include <string>

namespace nxr::platform {

enum class ServiceRun { Running, Stopped, NotInstalled, Unknown };

// Whether the service runs. Windows: the service control manager's status
// (SERVICE_QUERY_STATUS, which every user may ask). Linux: a service whose
// unit is not found (ServiceManager.h: the unit folders, $NXR_SYSTEMD_DIR)
// is not installed; otherwise systemd is asked ("systemctl is-active", run
// without a shell, with no input, its answer bounded in size and in time to
// a few seconds; $NXR_SYSTEMCTL names another program, for tests). Unknown,
// with the reason in `why`, when the answer is missing or not one of the
// known states (a starting or stopping service is unknown as well).
ServiceRun ServiceRunning(const std::string& name, std::string& why);

// True only when the system says that nothing is at path (a missing file or
// a missing folder on the way); false when something is there, and when the
// system cannot tell (a folder on the way that may not be searched).
bool PathMissing(const std::string& path);

}  // namespace nxr::platform
