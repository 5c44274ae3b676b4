/*
 * Tells whether standard error is a terminal, through isatty.
 */
#include "platform/Console.h"

#include <unistd.h>

namespace nxr::platform {

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

}  // namespace nxr::platform
