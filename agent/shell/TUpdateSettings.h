#pragma once
// The settings record the worker builds from the settings file at every
// schedule build and every update pass.
#include <cstdint>

#include "agent/engine/pass/TProxyParams.h"

namespace nxr::shell {

// Which downloader a pass uses.
enum : std::uint8_t {
  kModeXml = 0,     // the XML downloader
  kModeHttp = 1,    // the HTTP downloader
  kModeChoose = 2,  // chosen at the start of each pass by probing the server
};

struct TUpdateSettings {
  std::uint8_t Mode = kModeChoose;
  bool Enabled = true;
  engine::TProxyParams* Proxy = nullptr;  // the worker's own proxy record, filled with the rest
  std::int32_t BandwidthLimit = 0;  // bytes per second, 0 = no limit
  bool IgnoreState = false;
  std::int32_t IntervalHours = 0;
  std::int32_t IntervalMinutes = 0;
};

}  // namespace nxr::shell
