#include "agent/app/ServiceShape.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agent/app/TLexoraUpdSvc.h"
#include "agent/engine/RegistrySettings.h"
#include "agent/engine/base/SizeText.h"
#include "agent/engine/Common.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/TDownloaderPair.h"
#include "platform/Folders.h"
#include "platform/OwnerLoop.h"
#include "platform/ServiceHost.h"
#include "platform/ServiceNotify.h"
#include "platform/UserMessage.h"

namespace nxr::app {
namespace {

const char* MessageName(std::uint32_t m) {
  switch (m) {
    case engine::WM_UPD_STARTED: return "WM_UPD_STARTED";
    case engine::WM_UPD_IDLE: return "WM_UPD_IDLE";
    case engine::WM_UPD_ERROR_ICON: return "WM_UPD_ERROR_ICON";
    case engine::WM_UPD_NO_REGISTRY: return "WM_UPD_NO_REGISTRY";
    case engine::WM_UPD_FAILED: return "WM_UPD_FAILED";
    case engine::WM_UPD_ALL_LOADED: return "WM_UPD_ALL_LOADED";
    case engine::WM_UPD_CANCELLED: return "WM_UPD_CANCELLED";
    case engine::WM_UPD_NO_CONNECTION: return "WM_UPD_NO_CONNECTION";
    case engine::WM_UPD_READY: return "WM_UPD_READY";
    case engine::WM_UPD_INCOMPLETE: return "WM_UPD_INCOMPLETE";
    default: return "message";
  }
}

// --console: the engine's messages and progress on stderr, for running the
// service by hand. Without it the service shape has no window and the engine
// reports nothing but the download state file.
platform::NotifyHandle ConsoleReporter() {
  return platform::RegisterNotifyTarget([](const platform::NotifyMessage& m, bool) -> std::intptr_t {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (m.message == engine::WM_UPD_PROGRESS) {
      const auto p = engine::DownloadProgress.Load();
      std::fprintf(stderr, "\rNXUpdApp: update %d: %s of %s      ", p.UpdateId,
                   engine::FormatSizeText(p.DoneBytes).c_str(), engine::FormatSizeText(p.TotalBytes).c_str());
    } else {
      std::fprintf(stderr, "\nNXUpdApp: 0x%x %s\n", static_cast<unsigned>(m.message), MessageName(m.message));
    }
    std::fflush(stderr);
    return 0;
  });
}

}  // namespace

int RunServiceShape(const TCommandLine& c) {
  const platform::ServiceDefinition def = UpdServiceDefinition();
  if (c.Install || c.Uninstall) {
    // "\INSTALL" takes this shape but is no registration switch: the process
    // then runs as the service would.
    if (c.RegistrationSwitch) {
      std::string message;
      const bool ok = c.Install ? platform::InstallService(def, platform::ProgramPath(), message)
                                : platform::UninstallService(def, message);
      if (!c.Silent) platform::ShowUserMessage("NXUpdApp", message, !ok);
      return ok ? 0 : 1;
    }
  }

  platform::PrepareServiceProcess();
  platform::OwnerLoop mainLoop;
  const platform::NotifyHandle reportTo = c.Console ? ConsoleReporter() : 0;
  std::fprintf(stderr, "NXUpdApp: service %s, upgrades folder's control file \"%s\", status every %u ms\n",
               def.name.c_str(), engine::GetControlFilePath().c_str(), def.waitHintMs);
  std::fflush(stderr);
  int rc = 0;
  {
    TLexoraUpdSvc service(mainLoop, platform::ProgramPath(), shell::DownloadersOn(mainLoop), reportTo);
    bool shutdown = false;
    platform::ServiceEvents events = service.Events();
    events.shutdown = [&] {
      service.Shutdown();
      shutdown = true;
    };
    std::thread control([&] {
      platform::ServiceRunOptions options;
      // Started by hand instead of by the control manager: the reason goes
      // to the system's event log (Windows), and the process ends.
      options.logNotUnderManager = true;
      rc = platform::RunService(def, events, options);
      mainLoop.Stop();
    });
    mainLoop.Run();
    control.join();
    if (shutdown) {
      // The system goes down and the worker is not ended first.
      std::fflush(nullptr);
      std::_Exit(rc);
    }
  }
  if (reportTo) platform::UnregisterNotifyTarget(reportTo);
  if (rc == platform::kServiceNotUnderManager) {
    // Started by hand: an early end like the others, with exit code 0.
    std::fprintf(stderr, "NXUpdApp: not started by the service control manager (see the event log)\n");
    return 0;
  }
  std::fprintf(stderr, "NXUpdApp: service ended\n");
  return rc;
}

}  // namespace nxr::app
