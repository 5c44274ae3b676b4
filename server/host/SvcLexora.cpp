// The network server as a system service. Created holding: only server
// information is answered until the service manager starts the service.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Folders.h"
#include "platform/ServiceHost.h"
#include "server/core/ServerLog.h"
#include "server/host/ServerHost.h"

using namespace nxr;

namespace {

constexpr const char* kUsage =
    "usage: SvcLexora [-INSTALL | -UNINSTALL] [-SILENT]"
#ifndef _WIN32
    " [--no-autostart]"
#endif
    "\n"
    "Runs the network server as a service (in the foreground under systemd on Linux).\n"
    "  -INSTALL     register the service (also /INSTALL), then end\n"
    "  -UNINSTALL   remove the service, then end\n"
    "  -SILENT      with either: print nothing\n"
#ifndef _WIN32
    "  --no-autostart  stay holding until SIGUSR2 (the service start request)\n"
    "Signals: SIGUSR1 pause, SIGUSR2 continue, SIGPWR system shutdown (pauses),\n"
    "SIGTERM/SIGINT stop.\n"
#endif
    "Environment (NXR_REGISTRY_FILE, NXR_PROGRAM_DIR, ...) and settings: the administrator's guide\n"
    "(docs/admin.md; on Debian /usr/share/doc/nexarel-common/admin.md).\n";

// "INSTALL" after "-" or "/", letter case ignored.
bool IsSwitch(const char* arg, const char* name) {
  // Either prefix is accepted, and the rest must have exactly the name's length, so "-INSTALLX" is
  // refused.
  if (arg[0] != '-' && arg[0] != '/') return false;
  const char* p = arg + 1;
  std::size_t n = std::strlen(name);
  if (std::strlen(p) != n) return false;
  // Only the argument is upper-cased, so name must be written in capitals; "/install" then matches
  // "INSTALL".
  for (std::size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(p[i])) != name[i]) return false;
  return true;
}

platform::ServiceDefinition Definition() {
  platform::ServiceDefinition def;
  def.name = "NXLexoraServiceUA";
  def.displayName = "Nexarel ИСС Корвина";
  def.acceptPauseContinue = true;
  def.acceptShutdown = true;
  def.waitHintMs = 5000;
  // With shutdown accepted but not ending the service, main gives the shutdown event the same
  // handler as pause.
  def.shutdownEnds = false;  // a system shutdown pauses the server
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  platform::PrepareServiceProcess();
  bool install = false, uninstall = false, silent = false, autoStart = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h") || !std::strcmp(a, "/?")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (IsSwitch(a, "INSTALL")) install = true;
    else if (IsSwitch(a, "UNINSTALL")) uninstall = true;
    else if (IsSwitch(a, "SILENT")) silent = true;
    else if (!std::strcmp(a, "--no-autostart")) autoStart = false;
    else {
      // Any other argument ends the program with exit code 2 before the service is installed,
      // removed or run.
      std::fprintf(stderr, "SvcLexora: unknown argument \"%s\" (try --help)\n", a);
      return 2;
    }
  }

  const auto def = Definition();
  if (install || uninstall) {
    std::string message;
    // When both switches are given, install is done and uninstall is ignored.
    bool ok = install ? platform::InstallService(def, platform::ProgramPath(), message)
                      : platform::UninstallService(def, message);
    // Under -SILENT a success prints nothing, but a failure is still reported on standard error,
    // with exit code 1.
    if (!silent || !ok) std::fprintf(ok ? stdout : stderr, "%s\n", message.c_str());
    return ok ? 0 : 1;
  }

  // The host is started holding, with its listener and io thread running, before RunService is
  // called; only the start event makes it serve.
  server::ServerHost host(server::ConfigurationSources{true});
  host.ServerStartUp();
  host.LogStartUp("SvcLexora");

  platform::ServiceEvents events;
  // The handlers capture host by reference; it stays alive until RunService returns and main ends.
  events.start = [&] {
    host.StartServing();
    server::LogLine("SvcLexora: serving");
  };
  // Continuing after a pause uses the same switch as starting: StartServing sets the run state
  // back to serving.
  events.resume = events.start;
  events.pause = [&] {
    host.Pause();
    server::LogLine("SvcLexora: paused");
  };
  events.shutdown = events.pause;
  events.stop = [&] {
    host.Stop();
    server::LogLine("SvcLexora: stopped");
  };
  platform::ServiceRunOptions options;
  options.autoStart = autoStart;
  return platform::RunService(def, events, options);
}
