/*
 * Stores an update's digest text with its ends trimmed.
 */
#include "agent/engine/TUpdateItem.h"

#include "agent/engine/base/TextUtil.h"

namespace nxr::engine {

void TUpdateItem::SetMd5(std::string_view md5) { md5_ = std::string(TrimBlanks(md5)); }

}  // namespace nxr::engine
