/*
 * Shows a titled message as a "title: text" line on the console.
 */
#include "platform/UserMessage.h"

#include <cstdio>

namespace nxr::platform {

// Errors go to stderr and everything else to stdout, each flushed at once.
void ShowUserMessage(const std::string& title, const std::string& text, bool error) {
  std::fprintf(error ? stderr : stdout, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(error ? stderr : stdout);
}

}  // namespace nxr::platform
