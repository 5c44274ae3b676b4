#pragma once
// The tracked lock: the most recent lock the server granted, the one that
// command 145 and the expiry release.
#include <string>

namespace nxr::server {

struct TBlockedProjInfo {
  TBlockedProjInfo() { Clear(); }
  void Clear() {
    projectKey.clear();
    holder.clear();
  }

  std::string projectKey;  // empty when nothing is tracked
  std::string holder;      // as the request sent it (not upper-cased); kept for diagnosis only
};

}  // namespace nxr::server
