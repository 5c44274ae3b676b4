/*
 * Opens a path with the shell's "open" verb and reports whether the shell accepted the request.
 */
#include "platform/ProgramLaunch.h"

#include "platform/win32/Win32.h"

#include <shellapi.h>

namespace nxr::platform {

bool LaunchProgram(const std::string& path) {
  if (path.empty()) return false;
  const auto r = reinterpret_cast<INT_PTR>(
      ::ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return r > 32;
}

}  // namespace nxr::platform
