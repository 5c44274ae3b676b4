#pragma once
// One update pass as the agent's worker runs it on a command (a forced
// start): build the paths, hand them and the connection settings to the two
// downloaders, choose the downloader by mode (with the two probes in the
// automatic mode) and run the pass to its end; a cancel stops it the way the
// tray's Stop does. Every window message of the pass is reported as it comes.
//
// Threads. Run is called on the thread that becomes the owner loop's (it
// creates the downloaders and dispatches their completions and timers); the
// pass itself runs on a worker thread of its own, as in the agent. Cancel may
// be called from any thread, also before Run.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/pass/TDownloadTiming.h"
#include "agent/engine/pass/TProxyParams.h"

namespace nxr::tools {

struct PassOptions {
  // 0: the XML downloader, 1: the HTTP downloader, 2: chosen by the probes.
  int Mode = 2;
  bool IgnoreState = false;
  engine::TProxyParams Proxy;
  std::int32_t BandwidthLimit = 0;  // bytes per second, 0 = none
  // Manifest addresses; empty: the registry's update server.
  std::vector<std::string> ManifestUrls;
  // Set: the pass works on this folder and reads no registry.
  std::optional<std::string> UpgradesFolder;
  std::optional<std::string> PartsFolder;
  // Public keys the site must be signed with (the registry's UpdateKeys
  // format); nullopt: the registry's (none with UpgradesFolder). The last
  // accepted sequence number is kept in TrustStateFile, by default in the
  // user's own folder (platform::PrivateTempFolder).
  std::optional<std::string> TrustKeys;
  // How many of the keys must sign, and the site's name it pins; nullopt:
  // the registry's UpdateKeysThreshold and UpdateSite.
  std::optional<std::string> TrustThreshold;
  std::optional<std::string> TrustSite;
  std::optional<std::string> TrustStateFile;
  // https on Linux: a CA file trusted besides the system's store; nullopt:
  // the registry's UpdateCaFile.
  std::optional<std::string> CaFile;
  engine::TDownloadTiming Timing;
};

struct PassResult {
  int ExitCode = 1;
  std::string Text;
  std::string State;  // the state code as text, or "none"
  std::string Cause;  // why it failed, when known (empty on success)
};

// Exit codes of nxupd-pass.
inline constexpr int kExitInPlace = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitSetup = 2;
inline constexpr int kExitCancelled = 3;
inline constexpr int kExitNoRegistry = 4;
inline constexpr int kExitNoServer = 5;
inline constexpr int kExitPartly = 6;
inline constexpr int kExitRefused = 7;  // the site was refused: the signed chain (states 7 to 12) or https (13)

// A window message of the pass: number and DownloadProgress at its arrival.
struct PassMessage {
  std::uint32_t Message = 0;
  std::int32_t UpdateId = -1;
  std::int64_t TotalBytes = 0;
  std::int64_t DoneBytes = 0;
};

class UpdatePass {
 public:
  using Listener = std::function<void(const PassMessage&)>;

  // listener is called for every message, on the thread that delivers it,
  // one call at a time.
  UpdatePass(PassOptions options, Listener listener);

  PassResult Run();
  // Sets StopRequested and WakeEvent and hands the worker its stop command.
  // False when the pass is already over (nothing to cancel).
  bool Cancel();

  // "WM_UPD_STARTED" for 0x401 and so on; empty for an unknown number.
  static const char* MessageName(std::uint32_t message);

 private:
  PassOptions options_;
  Listener listener_;
  std::mutex mutex_;
  std::vector<std::uint32_t> seen_;
  std::atomic<bool> cancelled_{false};
  // Set by Run; a Cancel that comes earlier is kept for it.
  std::function<bool()> cancelHook_;
};

}  // namespace nxr::tools
