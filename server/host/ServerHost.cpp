#include "ServerHost.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <future>

#include "common/Cp1251.h"
#include "platform/Text.h"
#include "server/core/AsioScheduler.h"
#include "server/core/ExchangeProtocol.h"
#include "server/core/ServerLog.h"
#include "server/core/TMyServer.h"
#include "server/stores/ServerStores.h"

namespace nxr::server {

ServerHost::ServerHost(ConfigurationSources sources) : sources_(sources) {}

ServerHost::~ServerHost() {
  if (thread_.joinable()) {
    RunOnIoThread([this] {
      if (listener_) listener_->Stop();
      stores_.reset();
      scheduler_.reset();
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  listener_.reset();
}

void ServerHost::RunOnIoThread(std::function<void()> fn) {
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) {
    fn();
    return;
  }
  std::promise<void> done;
  asio::post(io_, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void ServerHost::ServerStartUp() {
  state_.serving = false;
  state_.runState = kRunCreated;
  state_.stopFlag = 0;

  config_ = LoadServerConfiguration(sources_);
  state_.stateCode = config_.stateCode;

  scheduler_ = std::make_unique<AsioScheduler>(io_);
  protocol_ = std::make_unique<ExchangeProtocol>(config_, state_);
  stores_ = std::make_unique<ServerStores>(config_.usersFolder, config_.dataFolder, *scheduler_);
  stores_->RegisterCommands(protocol_->Commands());

  TransportLimits limits;
  limits.maxRequestBytes = config_.maxRequestBytes;
  limits.idleTimeout = std::chrono::milliseconds(config_.idleTimeoutMs);
  limits.maxConnections = config_.maxConnections;
  std::uint16_t port = 0;
  ExchangeProtocol* protocol = protocol_.get();
  listener_ = OpenListener(
      io_, config_.ipAddress, config_.firstPort,
      RequestProcessor{
          [protocol](std::uint8_t* data, std::size_t n) { protocol->DecipherBlocks(data, n); },
          [protocol](ByteStream& body) { protocol->ProcessDeciphered(body); }},
      limits,
      config_.bindAddress, port);
  if (!listener_) {
    state_.port = 0;
    state_.addressText = Utf8ToCp1251("Только локальные клиенты");
  } else {
    state_.port = port;
    state_.addressText = std::to_string(port) + ", " + config_.ipAddress + ", " +
                         platform::WireFromNative(config_.computerName);
  }

  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });
}

void ServerHost::StartServing() {
  RunOnIoThread([this] {
    try {
      state_.serverTag = "LEXORA";
      state_.siteNumber = 1;
      state_.configuredCount = 1;
      state_.configuredValue1 = 0;
      state_.configuredValue2 = 0;
      state_.configuredFlags = 0;
      state_.runState = kRunServing;
      state_.serving = true;
    } catch (...) {
    }
  });
}

void ServerHost::Pause() {
  RunOnIoThread([this] {
    state_.runState = kRunPaused;
    state_.stateCode = kStateSound;
    state_.serving = false;
  });
}

void ServerHost::Stop() {
  RunOnIoThread([this] {
    state_.serving = false;
    state_.stopFlag = 1;
  });
}

std::string ServerHost::AddressText() const { return Cp1251ToUtf8(state_.addressText); }

void ServerHost::LogStartUp(const std::string& programName) const {
  LogLine(programName + ": port " + std::to_string(state_.port.load()) + " (" + AddressText() +
          ")");
  LogLine(programName + ": users folder \"" + platform::Utf8FromNative(config_.usersFolder) +
          "\", data folder \"" + platform::Utf8FromNative(config_.dataFolder) + "\"");
  LogLine(programName + ": settings file \"" + platform::Utf8FromNative(config_.settingsFile) +
          "\", state code " + std::to_string(state_.stateCode.load()));
}

}  // namespace nxr::server
