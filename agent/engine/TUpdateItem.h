#pragma once
// One update of the manifest. Texts are UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine/trust/TBinding.h"

namespace nxr::engine {

class TUpdateItem {
 public:
  virtual ~TUpdateItem() = default;

  std::int32_t State = -1;  // 0: offered; else withheld
  std::int32_t Id = -1;
  std::string Descr;
  std::string Access;
  std::string FileUrl;   // its local name names the assembled file
  double Date = 0;       // days since 30 December 1899
  std::string PartsUrl;  // address of the parts list; empty: never fetched
  std::int64_t TotalSize = 0;  // sum of the parts' sizes, added as the parts list is read
  bool InPlace = false;        // the assembled file is in UpgradesFolder with the right digest
  std::int32_t UpdVer = 1;     // 1: one base64 text over all parts; 2 or more: a text per part
  // What a signed manifest binds (attributes listsize/listhash and
  // filesize/filehash); used only with trusted keys configured.
  std::optional<TBinding> ListBinding;
  std::optional<TBinding> FileBinding;

  const std::string& Md5() const { return md5_; }
  // Blanks and control characters at both ends are dropped.
  void SetMd5(std::string_view md5);

 private:
  std::string md5_;
};

}  // namespace nxr::engine
