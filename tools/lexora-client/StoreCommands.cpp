// Data folder, user profiles and project locks.
#include "tools/lexora-client/ClientCommands.h"

namespace nxr::client {

void CommandSet::AddStoreCommands(CLI::App&) {}

}  // namespace nxr::client
