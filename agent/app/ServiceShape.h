#pragma once
// The service shape of the program: registration and removal of the service,
// or running it until the service manager stops it.
#include "agent/app/RunMode.h"

namespace nxr::app {

// Main thread, before any other thread exists. Returns the exit code.
int RunServiceShape(const TCommandLine& commandLine);

}  // namespace nxr::app
