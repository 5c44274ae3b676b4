#pragma once
// The desktop shape of the program: one instance per logon session, living in
// the notification area.
#include "agent/app/RunMode.h"

namespace nxr::app {

// Main thread. Returns the exit code.
int RunTrayShape(int argc, char** argv, const TCommandLine& commandLine);

}  // namespace nxr::app
