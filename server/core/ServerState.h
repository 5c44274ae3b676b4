#pragma once
// The server state the dispatcher reports and the host switches. The host
// changes the atomics from its control thread without waiting for the request
// in progress, which reads the dispatcher once when it begins; the texts and
// numbers below them are written only on the request thread.
#include <atomic>
#include <cstdint>
#include <string>

namespace nxr::server {

enum RunState : std::int32_t { kRunCreated = 0, kRunServing = 1, kRunPaused = 2 };

struct ServerState {
  std::atomic<bool> serving{false};  // current dispatcher: ServeCommand when true, else HoldCommand
  std::atomic<std::int32_t> runState{kRunCreated};
  std::atomic<std::uint8_t> stateCode{89};
  std::atomic<std::int32_t> stopFlag{0};
  std::atomic<std::int32_t> port{0};
  std::string addressText;

  // Filled when serving starts; fixed values shared with the client programs.
  std::string serverTag;
  std::int32_t siteNumber = 0;
  std::int32_t configuredCount = 0;
  std::int32_t configuredValue1 = 0;
  std::int32_t configuredValue2 = 0;
  std::uint16_t configuredFlags = 0;
};

}  // namespace nxr::server
