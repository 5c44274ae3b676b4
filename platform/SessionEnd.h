#pragma once
// The end of a desktop session as a program without a window system's own
// notice sees it. Linux: a logout ends the session's programs with SIGTERM
// (or SIGHUP when their terminal goes); a desktop program treats either, and
// Ctrl-C, as the end of the session, in its own event loop. Windows: the
// window gets WM_QUERYENDSESSION / WM_ENDSESSION instead; nothing here.

namespace nxr::platform {

// Linux: from now on SIGTERM, SIGHUP and SIGINT no longer end the process;
// each makes the returned descriptor readable (one byte per signal; read and
// discard it). Call once, on the thread that watches the descriptor. -1 on
// Windows or when no descriptor could be made (the signals then keep their
// usual effect).
int SessionEndDescriptor();

}  // namespace nxr::platform
