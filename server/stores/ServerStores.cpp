/*
 * Builds the three stores from their folders and the lock scheduler, then gives one command table
 * to each store so that it registers its own handlers.
 */
#include "server/stores/ServerStores.h"

namespace nxr::server {

ServerStores::ServerStores(std::string usersFolder, std::string dataFolder, Scheduler& scheduler,
                           std::chrono::milliseconds lockExpiry)
    : profiles_(std::move(usersFolder)), data_(std::move(dataFolder)), locks_(scheduler, lockExpiry) {}

void ServerStores::RegisterCommands(CommandTable& table) {
  data_.RegisterCommands(table);
  profiles_.RegisterCommands(table);
  locks_.RegisterCommands(table);
}

}  // namespace nxr::server
