#include "platform/MessageLoop.h"
#include "platform/OwnerLoop.h"
#include "platform/common/AsioOwnerLoopDriver.h"

namespace nxr::platform {

std::unique_ptr<OwnerLoopDriver> MakeDefaultOwnerLoopDriver() { return MakeAsioOwnerLoopDriver(); }

// The toolkit's loop routes a dialog's keys itself.
void SetDialogForKeys(std::uintptr_t) {}

}  // namespace nxr::platform
