#pragma once
// What nxupd-config reads of an installation, shared by `show` and
// `status`: registry values, the trust state files of the service and of
// this user's tray, the schedule's next due times, and bounded reads of the
// agent's files that say why a file cannot be read. Reads only: nothing here
// makes a folder or writes a file.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/trust/TTrustSettings.h"
#include "agent/shell/AgentSettings.h"

namespace nxr::config {

// The agent's service.
using shell::kUpdServiceName;

// A value of the agent's registry key as it is; empty when missing.
std::string RegistryValue(std::string_view name);

// The registry's settings of signed updates, with these keys.
engine::TTrustSettings TrustSettingsFromRegistry(const std::string& keysText);

// The trust state files, the service's first, then this user's tray's (left
// out when its folder cannot be known). Paths only: nothing is made.
struct TrustStateFile {
  const char* Who;
  std::string Path;
};
std::vector<TrustStateFile> TrustStateFiles();

// "2026-12-15 02:30:00 Tue", local time.
std::string LocalText(std::time_t t);

// The next up to `count` times the cron schedule text fires after `from`.
std::vector<std::time_t> NextDueTimes(std::string_view cronText, std::time_t from, int count);

// A file of the agent read whole, at most maxBytes, as a regular file in its
// own right (no link, FIFO or device). Missing: nothing is at the path.
// Refused: why says what stopped it ("cannot read PATH: permission denied").
struct SourceRead {
  enum Kind { Read, Missing, Refused } Result = Missing;
  std::string Bytes;
  std::string Why;
};
SourceRead ReadSource(const std::string& path, std::uint64_t maxBytes);

}  // namespace nxr::config
