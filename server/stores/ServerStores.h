#pragma once
// The data stores behind the protocol: user profiles (131, 132, 133, 137),
// project locks (144, 145) and the shared data folder (129, 130, 146).
//
// The host creates one ServerStores per process, registers its commands and
// keeps it alive while requests and timers may still run; every handler and
// the lock expiry run on the serial executor, one at a time. Folders are
// native paths with a trailing delimiter; an empty or missing folder leaves
// its store usable (empty lists, nothing found, every write fails). All locks
// are held in memory only: a new ServerStores starts with every project free.
// Destruction cancels the pending lock expiry.
#include <chrono>
#include <string>

#include "server/core/Exchange.h"
#include "server/core/Scheduler.h"
#include "server/stores/DataFolderStore.h"
#include "server/stores/ProjectLockTable.h"
#include "server/stores/UserProfileStore.h"

namespace nxr::server {

class ServerStores {
 public:
  static constexpr std::chrono::milliseconds kDefaultLockExpiry{7200000};  // two hours

  ServerStores(std::string usersFolder, std::string dataFolder, Scheduler& scheduler,
               std::chrono::milliseconds lockExpiry = kDefaultLockExpiry);

  // Registers the commands of the families DataFolder, Profiles and Locks
  // (129, 130, 131, 132, 133, 137, 144, 145 and 146). The handlers refer to
  // this object: it must outlive every request they answer.
  void RegisterCommands(CommandTable& table);

  UserProfileStore& Profiles() { return profiles_; }
  DataFolderStore& Data() { return data_; }
  ProjectLockTable& Locks() { return locks_; }

 private:
  UserProfileStore profiles_;
  DataFolderStore data_;
  ProjectLockTable locks_;
};

}  // namespace nxr::server
