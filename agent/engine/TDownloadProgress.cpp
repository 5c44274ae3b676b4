/*
 * Guards the one progress record with a mutex, so Load copies a whole record, never one
 * half-written by Store.
 */
#include "agent/engine/TDownloadProgress.h"

namespace nxr::engine {

void TDownloadProgress::Store(const TDownloadProgressRecord& record) {
  std::lock_guard lock(mutex_);
  record_ = record;
}

TDownloadProgressRecord TDownloadProgress::Load() const {
  std::lock_guard lock(mutex_);
  return record_;
}

}  // namespace nxr::engine
