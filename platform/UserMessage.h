#pragma once
// A one-line result for the person who started a program by hand (service
// registration and removal). Windows: a message box, as the program has no
// console. Linux: a line on stdout (stderr when it is an error), prefixed by
// the title.
#include <string>

namespace nxr::platform {

// title and text in UTF-8. Returns once the person has seen it (Windows: the
// box is closed).
void ShowUserMessage(const std::string& title, const std::string& text, bool error);

}  // namespace nxr::platform
