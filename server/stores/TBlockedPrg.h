#pragma once
// The table of locked projects, in memory only: it starts empty with every
// server process. Used only from the serial executor (requests and the lock
// expiry), so it has no lock of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/stores/TitemBlockedProject.h"

namespace nxr::server {

class TBlockedPrg {
 public:
  TBlockedPrg() = default;
  ~TBlockedPrg() { Clear(); }
  TBlockedPrg(const TBlockedPrg&) = delete;
  TBlockedPrg& operator=(const TBlockedPrg&) = delete;

  // Looks up the project (exact key) or adds it for the holder.
  //  - new entry: stored with lockValue, the holder upper-cased and lockInfo;
  //    entryHolder is the upper-cased holder; lockValue and lockInfo stay as
  //    they were; true.
  //  - existing entry: lockValue, lockInfo and entryHolder receive the entry's
  //    values; true exactly when the entry's holder equals the requester's
  //    upper-cased. The entry never changes.
  bool LockProject(const std::string& projectKey, const std::string& holder, std::int32_t& lockValue,
                   std::string& lockInfo, std::string& entryHolder);
  // Removes every entry of that project key (exact comparison).
  void UnlockProject(const std::string& projectKey);
  void Clear();

  std::size_t Count() const { return items_.size(); }
  // The entry of that project key, or nullptr.
  const TitemBlockedProject* Find(const std::string& projectKey) const;

 private:
  std::vector<TitemBlockedProject> items_;  // order carries no meaning
};

}  // namespace nxr::server
