#pragma once
// Progress of the update in hand: written by the thread that runs a
// downloader just before WM_UPD_PROGRESS, read by the tray window when the
// message arrives. A reading may show a newer state than the message
// announced, never a torn one.
#include <cstdint>
#include <mutex>

namespace nxr::engine {

struct TDownloadProgressRecord {
  std::int32_t UpdateId = -1;
  std::int64_t TotalBytes = 0;
  std::int64_t DoneBytes = 0;
};

class TDownloadProgress {
 public:
  void Store(const TDownloadProgressRecord& record);
  TDownloadProgressRecord Load() const;

 private:
  mutable std::mutex mutex_;
  TDownloadProgressRecord record_;
};

}  // namespace nxr::engine
