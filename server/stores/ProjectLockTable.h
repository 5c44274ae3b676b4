#pragma once
// Project locks as the clients see them: the table of locked projects, the
// tracked lock (the most recent lock granted) and its one-shot expiry.
//
// Commands (rows of CommandRows.h: LockProject, ReleaseLock):
//  144 lock     string project, string holder, string info, i32 value
//               -> 144; i32 result (1 granted, 0 refused); string holder of the
//               entry; string info of the entry. A granted lock (new, or asked
//               again by its holder) becomes the tracked lock and restarts the
//               expiry; a refused one changes nothing.
//  145 release  string project, string holder (read, not used) -> 145; releases
//               the tracked lock, whatever the request names.
// A request cut short gets the error reply and changes nothing.
//
// The expiry runs through the Scheduler, whose callbacks run on the serial
// executor, so a release by expiry never runs alongside a request. When the
// Scheduler cannot start the timer, the lock stays tracked until 145.
// Destruction cancels the pending timer before anything else goes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/core/Exchange.h"
#include "server/core/Scheduler.h"
#include "server/stores/TBlockedPrg.h"
#include "server/stores/TBlockedProjInfo.h"

namespace nxr::server {

class ProjectLockTable {
 public:
  ProjectLockTable(Scheduler& scheduler, std::chrono::milliseconds expiry);
  ~ProjectLockTable();
  ProjectLockTable(const ProjectLockTable&) = delete;
  ProjectLockTable& operator=(const ProjectLockTable&) = delete;

  struct LockReply {
    bool granted = false;
    std::string holder;  // holder of the entry, upper-cased
    std::string info;    // lock info of the entry
  };
  // Command 144 without the wire: LockProject, then tracking and expiry.
  LockReply Lock(const std::string& projectKey, const std::string& holder, const std::string& info,
                 std::int32_t value);
  // Unlocks the tracked project (the empty key when nothing is tracked),
  // forgets it and cancels the pending expiry.
  void ReleaseTrackedLock();

  const TBlockedPrg& Table() const { return table_; }
  const TBlockedProjInfo& Tracked() const { return tracked_; }
  bool ExpiryPending() const { return timer_ != 0; }

  void RegisterCommands(CommandTable& table);

 private:
  void CancelExpiry();
  void OnExpiry(Scheduler::TimerId id);

  Scheduler& scheduler_;
  std::chrono::milliseconds expiry_;
  TBlockedPrg table_;
  TBlockedProjInfo tracked_;
  Scheduler::TimerId timer_ = 0;  // 0: none pending
  // Expiry callbacks hold a weak reference: one that outlives this table does nothing.
  std::shared_ptr<ProjectLockTable*> self_;
};

}  // namespace nxr::server
