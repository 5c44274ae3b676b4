#pragma once
// The common host of both server programs: loads the configuration, opens the
// listener, creates the stores and switches the protocol between holding
// (only server information answered) and serving.
//
// The host owns one io_context and the one thread that runs it; requests,
// timers and every switch of the host are executed on that thread, so a
// request always finishes with the dispatcher it started with. The public
// methods may be called from any thread.
#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "server/core/ServerConfiguration.h"
#include "server/core/ServerState.h"

namespace nxr::server {

class AsioScheduler;
class ExchangeProtocol;
class ServerStores;
class TMyServer;

class ServerHost {
 public:
  explicit ServerHost(ConfigurationSources sources);
  ~ServerHost();  // closes the listener, stops the thread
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

  std::int32_t Port() const { return state_.port.load(); }
  std::int32_t RunState() const { return state_.runState.load(); }
  const ServerConfiguration& Configuration() const { return config_; }
  std::string AddressText() const;  // UTF-8, for logs

  // Start-up facts, one line each, to the log.
  void LogStartUp(const std::string& programName) const;

 private:
  void RunOnIoThread(std::function<void()> fn);

  ConfigurationSources sources_;
  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  ServerConfiguration config_;
  ServerState state_;
  std::unique_ptr<AsioScheduler> scheduler_;
  std::unique_ptr<ExchangeProtocol> protocol_;
  std::unique_ptr<ServerStores> stores_;
  std::unique_ptr<TMyServer> listener_;
};

}  // namespace nxr::server
