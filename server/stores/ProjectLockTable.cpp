/*
 * Grants project locks through the lock table, keeps the latest grant as the tracked lock and arms
 * a one-shot expiry for it. Each grant cancels the previous timer, and both expiry and command 145
 * go through ReleaseTrackedLock. A timer callback reaches the table only through a weak pointer
 * and checks its own id against timer_.
 */
#include "server/stores/ProjectLockTable.h"

#include "server/core/ExchangeString.h"

namespace nxr::server {

ProjectLockTable::ProjectLockTable(Scheduler& scheduler, std::chrono::milliseconds expiry)
    : scheduler_(scheduler), expiry_(expiry), self_(std::make_shared<ProjectLockTable*>(this)) {}

ProjectLockTable::~ProjectLockTable() {
  CancelExpiry();
  // Once this is reset, any callback still queued fails weak.lock() and returns.
  self_.reset();
}

ProjectLockTable::LockReply ProjectLockTable::Lock(const std::string& projectKey,
                                                   const std::string& holder,
                                                   const std::string& info, std::int32_t value) {
  LockReply reply;
  reply.info = info;
  // When the project is already locked, LockProject overwrites reply.info with the entry's info.
  reply.granted = table_.LockProject(projectKey, holder, value, reply.info, reply.holder);
  if (!reply.granted) return reply;

  tracked_.projectKey = projectKey;
  tracked_.holder = holder;
  // A repeated grant to the same holder also passes here, so it restarts the expiry.
  CancelExpiry();
  std::weak_ptr<ProjectLockTable*> weak = self_;
  // The id is known only once ScheduleOnce returns; the callback receives it
  // through this shared cell so that a stale timer can recognise itself.
  auto idCell = std::make_shared<Scheduler::TimerId>(0);
  timer_ = scheduler_.ScheduleOnce(expiry_, [weak, idCell] {
    if (auto self = weak.lock()) (*self)->OnExpiry(*idCell);
  });
  *idCell = timer_;
  return reply;
}

void ProjectLockTable::OnExpiry(Scheduler::TimerId id) {
  // Only the timer of the current tracked lock may release it.
  if (id == 0 || id != timer_) return;
  timer_ = 0;  // it has fired: nothing left to cancel
  ReleaseTrackedLock();
}

void ProjectLockTable::ReleaseTrackedLock() {
  table_.UnlockProject(tracked_.projectKey);
  tracked_.Clear();
  CancelExpiry();
}

void ProjectLockTable::CancelExpiry() {
  if (timer_ != 0) scheduler_.Cancel(timer_);
  timer_ = 0;
}

void ProjectLockTable::RegisterCommands(CommandTable& table) {
  table.Register(Command::LockProject, [this](Exchange& ex) {
    ByteStream& body = ex.Body();
    const std::string project = ReadString(body);
    const std::string holder = ReadString(body);
    const std::string info = ReadString(body);
    // All fields are read before Lock, so a request cut short throws before anything changes.
    const std::int32_t value = body.ReadI32();
    const LockReply r = Lock(project, holder, info, value);
    ex.BeginReply(Command::LockProject);
    ex.Body().WriteI32(r.granted ? 1 : 0);
    WriteString(ex.Body(), r.holder);
    WriteString(ex.Body(), r.info);
  });
  table.Register(Command::ReleaseLock, [this](Exchange& ex) {
    ByteStream& body = ex.Body();
    // These are read only so that a short request fails before the release.
    ReadString(body);
    ReadString(body);
    ReleaseTrackedLock();
    ex.BeginReply(Command::ReleaseLock);
  });
}

}  // namespace nxr::server
