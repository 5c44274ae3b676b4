#pragma once
// One row of the local state file "dbstate.xml": an installed update.
#include <cstdint>

namespace nxr::engine {

class TDbStateItem {
 public:
  virtual ~TDbStateItem() = default;
  std::int32_t Id = -1;
  double Date = 0;  // days since 30 December 1899, local time
};

}  // namespace nxr::engine
