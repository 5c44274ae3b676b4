#pragma once
// The common host of both server programs: loads the configuration, opens the
// listener, creates the stores and switches the protocol between holding
// (only server information answered) and serving.
//
// The host owns one io_context and the one thread that runs it; requests and
// timers run on that thread. The switches of the host never wait for that
// thread: pause and stop change the run state at once (a request in progress
// finishes with the dispatcher it started with; the next one sees the new
// state), and serving starts as work posted behind the request in progress.
// So a request that hangs cannot hold up the service manager. The public
// methods may be called from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/core/ServerConfiguration.h"
#include "server/core/ServerState.h"

namespace nxr::server {

class ServerHost {
 public:
  explicit ServerHost(ConfigurationSources sources);
  // Closes the listener and ends the io thread, waiting for it at most
  // ShutdownWait(); a thread still inside a request after that is left to
  // finish on its own (it keeps what it uses alive) while the process ends.
  ~ServerHost();
  ServerHost(const ServerHost&) = delete;
  ServerHost& operator=(const ServerHost&) = delete;

  // Holding, run state 0; configuration; listener; the io thread starts.
  void ServerStartUp();
  // Server tag and configured values; run state 1; serving.
  void StartServing();
  // Run state 2, state code 89, holding (pause and system shutdown).
  void Pause();
  // Holding, stop flag 1; the run state stays.
  void Stop();

  std::int32_t Port() const;
  std::int32_t RunState() const;
  std::string AddressText() const;  // UTF-8, for logs

  // Start-up facts, one line each, to the log; taken before serving began.
  void LogStartUp(const std::string& programName) const;

  static constexpr std::chrono::milliseconds ShutdownWait() { return std::chrono::milliseconds(3000); }

 private:
  struct Core;
  ConfigurationSources sources_;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace nxr::server
