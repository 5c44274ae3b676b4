#pragma once
// One entry of the project lock table: a locked project and its holder.
#include <cstdint>
#include <string>

namespace nxr::server {

struct TitemBlockedProject {
  std::int32_t lockValue = 0;  // sent by the first holder; kept, never replied
  std::string projectKey;      // unique in the table; compared byte for byte
  std::string holder;          // upper-cased (Windows-1251 Latin and Cyrillic)
  std::string lockInfo;        // the first holder's text, shown to later askers
};

}  // namespace nxr::server
