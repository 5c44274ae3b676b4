#include "platform/Console.h"

#include <cstdio>
#include <io.h>

namespace nxr::platform {

// Whether stderr is attached to a console or terminal.
bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace nxr::platform
