#pragma once
// Every pause, retry and wait time of the two downloaders, in one place.
// The defaults are the production values. Scaled() derives all of them from
// one unit, the 10-second pause: whatever is a multiple of 10 s by default
// stays that multiple of the unit (so a unit of 100 ms gives 300 ms for the
// 30-second manifest watchdog). Tools and tests use it to run whole passes
// quickly; nothing else changes with it.
#include <chrono>
#include <cstdint>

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

  // Every document fetch (manifest, parts list, part) must be over within a
  // deadline that grows with the most it may carry: TransferFloor plus the
  // time its body limit takes at MinTransferRate. A server that trickles a
  // byte now and then passes the stall limit, but not this. 8 KiB/s
  // (64 kbit/s, a poor mobile or ISDN link) is a quarter of the lowest
  // bandwidth limit the HTTP downloader accepts (32768 B/s), and
  // TransferDeadline never counts on more than half of any limit it is
  // given, so the agent's own limit cannot make a sound transfer miss its
  // deadline. A 4 MiB list gets 60 + 512 s.
  std::int64_t MinTransferRate = 8192;  // bytes per second
  ms TransferFloor{60000};

  // Times the HTTP downloader asks for the manifest again after no status
  // before it reports that the server cannot be reached. Not a time: it
  // does not scale.
  int ManifestRetryLimit = 3;

  // All times from one unit that replaces the default 10 s; a unit below
  // 1 ms counts as 1 ms. ConnectTimeout, StallTimeout and TransferFloor
  // never go below 1 s. MinTransferRate is not a time and stays as it is.
  static TDownloadTiming Scaled(ms unit);

  // The whole-request deadline of a fetch whose body may reach maxBodyBytes,
  // under a bandwidth limit in bytes per second (0 or less: none). Never
  // overflows; at most about 24 days.
  ms TransferDeadline(std::uint64_t maxBodyBytes, std::int64_t bandwidthLimit = 0) const;
  // The body limit of a part document whose parts list gives it listedSize
  // bytes (the slice it carries): room for the base64 text of that many
  // bytes, line breaks and the document around it. A size that is missing,
  // not positive or too large for that room gives kMaxXmlDocumentBytes, the
  // limit of every part document.
  static std::uint64_t PartBodyLimit(std::int64_t listedSize);
};

}  // namespace nxr::engine
