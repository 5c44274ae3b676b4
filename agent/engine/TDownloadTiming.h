#pragma once
// Every pause, retry and wait time of the two downloaders, in one place.
// The defaults are the production values. Scaled() derives all of them from
// one unit, the 10-second pause: whatever is a multiple of 10 s by default
// stays that multiple of the unit (so a unit of 100 ms gives 300 ms for the
// 30-second manifest watchdog). Tools and tests use it to run whole passes
// quickly; nothing else changes with it.
#include <chrono>

namespace nxr::engine {

struct TDownloadTiming {
  using ms = std::chrono::milliseconds;
  static constexpr ms kDefaultUnit{10000};

  // XML downloader: each Pause (parts-list attempts, check cycles, looks for
  // the assembled file). HTTP downloader: PartsListTimer, RetryTimer,
  // WaitFileTimer.
  ms Pause{10000};
  // HTTP downloader: ManifestTimer, the wait for the manifest's answer.
  ms ManifestWatchdog{30000};
  // HTTP downloader: the pause before the manifest is asked for again after
  // a request that got no status at all.
  ms ManifestRetryPause{10000};
  // CanConnect's limit per address.
  ms ConnectTimeout{30000};
  // A document fetch that gets no connection, or no byte, for this long
  // ends with no status (both downloaders; the manifest request of the HTTP
  // downloader has its watchdog instead).
  ms StallTimeout{30000};

  // Times the HTTP downloader asks for the manifest again after no status
  // before it reports that the server cannot be reached. Not a time: it
  // does not scale.
  int ManifestRetryLimit = 3;

  // All times from one unit that replaces the default 10 s; a unit below
  // 1 ms counts as 1 ms. ConnectTimeout and StallTimeout never go below 1 s.
  static TDownloadTiming Scaled(ms unit);
};

}  // namespace nxr::engine
