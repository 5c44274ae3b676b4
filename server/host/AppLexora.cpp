// The network server as a per-logon background program without a window.
// One instance per logon session: the instance publishes its window in the
// shared block "CRVNA_VER1_SERVER"; a second start ends at once, "exit" asks
// the running instance to end, message 1209 asks it for its port.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/TSharedMem.h"
#include "platform/InstanceWindow.h"
#include "server/core/ServerLog.h"
#include "server/host/ServerHost.h"

using namespace nxr;

namespace {

constexpr const char* kBlockName = "CRVNA_VER1_SERVER";
constexpr std::uint32_t kQueryPort = 1209;
constexpr std::uint32_t kExit = 1027;

constexpr const char* kUsage =
    "usage: AppLexora [exit]\n"
    "Runs the network server for this logon session in the background.\n"
    "  exit   end the running instance of this session, then end\n"
    "A second start while one runs ends at once. Environment and settings: the administrator's\n"
    "guide (docs/admin.md; on Debian /usr/share/doc/nexarel-common/admin.md).\n";

bool IsExit(const char* arg) {
  static const char kWord[] = "exit";
  if (std::strlen(arg) != 4) return false;
  for (int i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(arg[i])) != kWord[i]) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  const platform::WindowHandle running = GetRunningInstanceWindow(kBlockName);
  for (int i = 1; i < argc; ++i) {
    if (IsExit(argv[i])) {
      if (running) platform::SendInstanceMessage(running, kExit, 0, 0);
      return 0;
    }
  }
  if (running) return 0;

  server::ServerHost host(server::ConfigurationSources{false});
  platform::InstanceWindow* windowPtr = nullptr;
  platform::InstanceWindow window([&](std::uint32_t msg, std::uint32_t wParam, std::int32_t) {
    if (msg == kQueryPort) {
      if (wParam == 0) return static_cast<std::int32_t>(host.Port());
      if (wParam == 1) {
        host.Stop();
        windowPtr->Quit();
      }
      return 0;
    }
    if (msg == kExit) windowPtr->Quit();
    return 0;
  });
  windowPtr = &window;

  TSharedMem block(kBlockName, 4);
  block.WriteHandle(window.Handle());

  host.ServerStartUp();
  host.StartServing();
  host.LogStartUp("AppLexora");
  window.RunMessageLoop();
  server::LogLine("AppLexora: ending");
  return 0;
}
