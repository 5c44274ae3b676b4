#pragma once
// The owner loop on asio's io_context, for the platform's own use.
#include <memory>

#include "platform/OwnerLoop.h"

namespace nxr::platform {

std::unique_ptr<OwnerLoopDriver> MakeAsioOwnerLoopDriver();

}  // namespace nxr::platform
