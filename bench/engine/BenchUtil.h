#pragma once
// Wall time and peak resident memory of the benchmark process.
#include <sys/resource.h>

#include <chrono>

namespace nxr::bench {

inline double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Peak resident set size of this process so far, in KiB.
inline long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace nxr::bench
