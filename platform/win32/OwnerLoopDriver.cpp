#include "platform/OwnerLoop.h"
#include "platform/common/AsioOwnerLoopDriver.h"

namespace nxr::platform {

std::unique_ptr<OwnerLoopDriver> MakeDefaultOwnerLoopDriver() { return MakeAsioOwnerLoopDriver(); }

}  // namespace nxr::platform
