#include "platform/ProgramLog.h"

#include <cstdio>
#include <mutex>

namespace nxr::platform {

void WriteLogLine(const std::string& line) {
  static std::mutex m;
  std::lock_guard lock(m);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// systemd keeps a service's stderr in its journal already.
void LogToServiceLog(const std::string&) {}

}  // namespace nxr::platform
