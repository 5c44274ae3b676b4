#pragma once
// Reading a secret from the terminal the program was started from.

#include <optional>
#include <string>

namespace nxr::platform {

// True when standard input is a terminal.
bool StdinIsTerminal();

// Shows the prompt on stderr and reads one line from standard input with the
// terminal's echo turned off (restored afterwards, also on failure). The line
// comes back without its line break; nullopt when standard input is not a
// terminal or is at its end.
std::optional<std::string> ReadLineWithoutEcho(const std::string& prompt);

}  // namespace nxr::platform
