/*
 * Keeps the locked projects in a vector searched linearly by exact key. LockProject either reports
 * the existing entry or appends a new one, and UnlockProject removes an entry by moving the last
 * entry into its place.
 */
#include "server/stores/TBlockedPrg.h"

#include "common/Cp1251.h"

namespace nxr::server {

const TitemBlockedProject* TBlockedPrg::Find(const std::string& projectKey) const {
  for (const auto& item : items_)
    if (item.projectKey == projectKey) return &item;
  return nullptr;
}

bool TBlockedPrg::LockProject(const std::string& projectKey, const std::string& holder,
                              std::int32_t& lockValue, std::string& lockInfo,
                              std::string& entryHolder) {
  // Locale-independent: the holder is Windows-1251 text whatever the host's locale.
  const std::string upper = UpperCp1251(holder);
  if (const TitemBlockedProject* item = Find(projectKey)) {
    lockValue = item->lockValue;
    lockInfo = item->lockInfo;
    entryHolder = item->holder;
    // Both sides are upper-cased, so a request from the holder written in different letter case
    // still matches.
    return item->holder == upper;
  }
  items_.push_back(TitemBlockedProject{lockValue, projectKey, upper, lockInfo});
  entryHolder = upper;
  return true;
}

void TBlockedPrg::UnlockProject(const std::string& projectKey) {
  for (std::size_t i = 0; i < items_.size();) {
    if (items_[i].projectKey == projectKey) {
      // i is not advanced, so the entry moved into slot i is checked next.
      if (i + 1 != items_.size()) items_[i] = std::move(items_.back());
      items_.pop_back();
    } else {
      ++i;
    }
  }
}

void TBlockedPrg::Clear() { items_.clear(); }

}  // namespace nxr::server
