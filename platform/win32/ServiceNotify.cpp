#include "platform/ServiceNotify.h"

namespace nxr::platform {

// The control manager hears from the service through ServiceHost's own
// status reports; there is no second channel to feed.
bool NotifyServiceManager(const std::string&) { return false; }

}  // namespace nxr::platform
