#pragma once
// The program's first decision: which shape the process takes. Made once, on
// the main thread, before any window, service object or other thread exists.
#include <functional>
#include <string>
#include <vector>

namespace nxr::app {

struct TCommandLine {
  bool Install = false;          // "INSTALL" after "-", "/" or "\"
  bool Uninstall = false;        // "UNINSTALL" likewise
  bool RegistrationSwitch = false;  // INSTALL or UNINSTALL after "-" or "/": registration or removal
  bool Silent = false;           // "SILENT" after "-" or "/"
  bool Exit = false;             // an argument that is "exit" in any letter case
  bool Help = false;             // "--help" or "-h"
  bool Console = false;          // "--console": service shape reports on stderr
  std::vector<std::string> Unknown;
};

TCommandLine ParseCommandLine(const std::vector<std::string>& args);

enum class TRunMode {
  Service,    // the service shape (also registration and removal)
  SilentEnd,  // the service is installed and the caller may not control it
  Desktop,    // the tray shape
};

// What the decision asks the service manager; tests hand in answers.
struct TServiceQueries {
  // "LexoraUpdSvc" is installed and the caller may control it.
  std::function<bool()> Controllable;
  // "LexoraUpdSvc" is installed (any user can ask).
  std::function<bool()> Exists;
};

TRunMode DecideRunMode(const TCommandLine& commandLine, const TServiceQueries& queries);

// The answers of this machine's service manager for "LexoraUpdSvc".
TServiceQueries SystemServiceQueries();

}  // namespace nxr::app
