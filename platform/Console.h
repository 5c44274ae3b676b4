#pragma once
// The console the program was started from.

namespace nxr::platform {

// True when stderr is a terminal: progress lines are for people, not for logs.
bool StderrIsTerminal();

}  // namespace nxr::platform
