/*
 * Raises the soft limit on open descriptors to the hard limit and returns the soft limit then in
 * effect.
 */
#include "platform/Descriptors.h"

#include <sys/resource.h>

namespace nxr::platform {

std::uint64_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // 0 stands both for an unlimited soft limit and for a limit that could not be read.
  if (lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace nxr::platform
