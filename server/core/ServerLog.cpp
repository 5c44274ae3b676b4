#include "ServerLog.h"

#include <cstdio>
#include <mutex>

namespace nxr::server {

void LogLine(const std::string& utf8Line) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  std::fprintf(stderr, "%s\n", utf8Line.c_str());
  std::fflush(stderr);
}

}  // namespace nxr::server
