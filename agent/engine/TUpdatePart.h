#pragma once
// One part of an update's parts list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine/trust/TBinding.h"

namespace nxr::engine {

class TUpdatePart {
 public:
  virtual ~TUpdatePart() = default;

  std::int32_t Id = -1;  // position in the assembled file; parts are joined in ascending id
  std::string FileUrl;   // address of the part document
  std::int64_t Size = -1;  // bytes, for progress only
  // The part document as served, bound by a signed parts list (attributes
  // docsize/dochash); used only with trusted keys configured.
  std::optional<TBinding> DocBinding;

  const std::string& Md5() const { return md5_; }
  // Blanks and control characters at both ends are dropped.
  void SetMd5(std::string_view md5);

 private:
  std::string md5_;
};

}  // namespace nxr::engine
