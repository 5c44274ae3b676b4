#pragma once
// Starting another program of the installation, detached from this one.
// Windows: the shell's "open" verb (ShellExecute), shown normally.
// Linux: posix_spawn of the file itself, no shell and no search path, with the
// file's folder as its working folder; the child is never waited for by the
// caller (a helper reaps it), so it leaves no zombie behind.
#include <string>

namespace nxr::platform {

// True when the program could be started.
bool LaunchProgram(const std::string& path);

}  // namespace nxr::platform
