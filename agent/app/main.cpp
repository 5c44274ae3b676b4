// NXUpdApp: the update agent, as the service "LexoraUpdSvc" or as a program in
// the notification area of a desktop, from one executable.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/app/RunMode.h"
#include "agent/app/ServiceShape.h"
#ifdef NXR_HAVE_TRAY
#include "agent/app/tray/TrayShape.h"
#endif

namespace {

// The help text. It is printed to standard output when the command line asks for help, and main
// then returns 0.
constexpr const char* kUsage =
    "usage: NXUpdApp [-INSTALL | -UNINSTALL] [-SILENT] [exit] [--console]\n"
    "The update agent. It runs as the service LexoraUpdSvc when that is installed and the\n"
    "caller may control it (root, or a member of $NXR_SERVICE_GROUP), ends at once and\n"
    "silently for other users when the service is installed, and otherwise lives in the\n"
    "notification area of the desktop, once per logon session.\n"
    "  -INSTALL    write the service's unit (also /INSTALL), then end\n"
    "  -UNINSTALL  remove it, then end\n"
    "  -SILENT     with either: print nothing\n"
    "  exit        (any letter case) ask the desktop instance of this session to quit, then end\n"
    "  --console   service shape: report the engine's messages and progress on stderr\n"
    "Service signals: SIGTERM/SIGINT stop, SIGUSR1 pause, SIGUSR2 continue, SIGPWR system\n"
    "shutdown, SIGRTMIN queued with value N control code N (252 reload, 254 stop the pass, 255\n"
    "start a pass; `lexora-client service code N`, root or the service's account; SIGRTMIN+n is\n"
    "code 128+n up to 158).\n"
    "Log lines go to stderr (the service's: systemd's journal). The desktop instance's go to\n"
    "$XDG_STATE_HOME/nxupd/tray.log as well (default ~/.local/state/nxupd/tray.log; past 1 MiB\n"
    "it becomes tray.log.1); on Windows to the Application event log, source NXUpdApp (the\n"
    "service's: source LexoraUpdSvc).\n"
    "Environment and settings: the administrator's guide (docs/admin.md;\n"
    "on Debian /usr/share/doc/nexarel-common/admin.md).\n";

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is left out, so args holds only the user's arguments. With argc 1 the vector is empty.
  std::vector<std::string> args(argv + 1, argv + argc);
  const nxr::app::TCommandLine c = nxr::app::ParseCommandLine(args);
  // Help wins over every other switch: no run mode is decided and no unknown argument is reported.
  if (c.Help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Other arguments carry no meaning to the agent ("-exit" is no "exit"):
  // the start goes on as usual.
  for (const std::string& a : c.Unknown) std::fprintf(stderr, "NXUpdApp: argument \"%s\" ignored\n", a.c_str());
  // The mode depends on the parsed line and the system's answers about the service. Service runs
  // the service shape and returns its code, SilentEnd ends with 0 at once, and Desktop falls
  // through to the tray.
  switch (nxr::app::DecideRunMode(c, nxr::app::SystemServiceQueries())) {
    case nxr::app::TRunMode::Service:
      return nxr::app::RunServiceShape(c);
    case nxr::app::TRunMode::SilentEnd:
      return 0;
    case nxr::app::TRunMode::Desktop:
      break;
  }
#ifdef NXR_HAVE_TRAY
  // The tray shape receives the raw argc and argv as well as the parsed line.
  return nxr::app::RunTrayShape(argc, argv, c);
#else
  // Without tray support compiled in, a desktop run has nowhere to go, so it ends with 1 after a
  // note on stderr.
  std::fputs("NXUpdApp: this build has no desktop shape\n", stderr);
  return 1;
#endif
}
