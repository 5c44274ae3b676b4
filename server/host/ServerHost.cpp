#include "ServerHost.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <utility>
#include <new>

#include "common/Cp1251.h"
#include "platform/Descriptors.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/Text.h"
#include "server/core/AsioScheduler.h"
#include "server/core/ExchangeProtocol.h"
#include "server/core/ServerLog.h"
#include "server/core/TMyServer.h"
#include "server/stores/ServerStores.h"

namespace nxr::server {

namespace {
// Descriptors kept back from the connection limit for files, logs and the
// listener itself.
constexpr std::uint64_t kReservedDescriptors = 64;
}  // namespace

// Everything the io thread touches. The thread holds it too, so it outlives
// a host that stopped waiting for the thread.
struct ServerHost::Core {
  asio::io_context io;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  ServerConfiguration config;
  ServerState state;
  std::unique_ptr<AsioScheduler> scheduler;
  std::unique_ptr<ExchangeProtocol> protocol;
  std::unique_ptr<ServerStores> stores;
  std::unique_ptr<TMyServer> listener;
  // The users and data folders, held open from their check until the end,
  // so that their paths keep leading to the folders that were checked.
  std::vector<platform::FolderHold> folderHolds;
  std::vector<std::string> startUpFacts;  // UTF-8, without the program name
  std::promise<void> ended;
  // Counts the host's switches, so that a start still queued behind a request
  // does not undo a pause or stop that came after it.
  std::atomic<std::uint64_t> switches{0};

  // Runs the loop until it is stopped. A failure that escapes a handler
  // (memory exhausted outside a request) is logged, and the loop goes on.
  void Run() {
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::bad_alloc&) {
        LogLine("server: out of memory in the transport; going on");
      } catch (const std::exception& e) {
        LogLine(std::string("server: unexpected failure in the transport: ") + e.what());
      } catch (...) {
        LogLine("server: unexpected failure in the transport");
      }
    }
  }
};

ServerHost::ServerHost(ConfigurationSources sources)
    : sources_(sources), core_(std::make_shared<Core>()) {}

ServerHost::~ServerHost() {
  if (!thread_.joinable()) return;
  auto core = core_;
  asio::post(core->io, [core] {
    if (core->listener) core->listener->Stop();
    core->listener.reset();
    core->stores.reset();
    core->folderHolds.clear();
    core->scheduler.reset();
    core->work.reset();
  });
  auto ended = core->ended.get_future();
  if (ended.wait_for(ShutdownWait()) == std::future_status::ready) {
    thread_.join();
  } else {
    LogLine("server: a request is still running; ending without it");
    core->io.stop();
    thread_.detach();
  }
}

void ServerHost::ServerStartUp() {
  Core& c = *core_;
  c.state.serving = false;
  c.state.runState = kRunCreated;
  c.state.stopFlag = 0;

  c.config = LoadServerConfiguration(sources_);
  c.state.stateCode = c.config.stateCode;

  // The folders served to every client are the service's own: no link or
  // junction that leads elsewhere, no owner but this account or the
  // administrators, nobody else may write them (platform::EnsureServiceFolder).
  // Each is held from its check on (platform::FolderHold), so that no link
  // or junction put in its place later turns the stores' reads and writes
  // elsewhere. A folder refused, or one that cannot be held, is not served at all.
  const std::pair<std::string*, StateCode> served[] = {{&c.config.usersFolder, kStateUsersFolderMissing},
                                                             {&c.config.dataFolder, kStateDataFolderMissing}};
  for (const auto& [folder, missingCode] : served) {
    if (folder->empty() || !platform::DirectoryExists(*folder)) continue;
    std::string note;
    bool fit = platform::EnsureServiceFolder(*folder, platform::ServiceFolderUse::Kept, note);
    if (!note.empty()) c.startUpFacts.push_back(platform::Utf8FromNative(note));
    if (fit) {
      platform::FolderHold hold(*folder);
      if (hold.Held()) {
        c.folderHolds.push_back(std::move(hold));
      } else {
        fit = false;
        c.startUpFacts.push_back(platform::Utf8FromNative(*folder) +
                                 " is refused: it cannot be held as the folder it was checked to be");
      }
    }
    if (!fit) {
      folder->clear();
      if (c.state.stateCode == kStateSound) c.state.stateCode = missingCode;
    }
  }

  // A store cut off by a crash leaves its temporary file; nothing reads it
  // again, so it goes before anything is served.
  for (const std::string* folder : {&c.config.usersFolder, &c.config.dataFolder}) {
    if (folder->empty()) continue;
    if (const int removed = platform::RemoveAtomicWriteLeftovers(*folder))
      c.startUpFacts.push_back(std::to_string(removed) + " unfinished temporary file(s) removed from \"" +
                               platform::Utf8FromNative(*folder) + "\"");
  }

  c.scheduler = std::make_unique<AsioScheduler>(c.io);
  c.protocol = std::make_unique<ExchangeProtocol>(c.config, c.state);
  c.stores = std::make_unique<ServerStores>(c.config.usersFolder, c.config.dataFolder, *c.scheduler);
  c.stores->RegisterCommands(c.protocol->Commands());

  TransportLimits limits;
  limits.maxRequestBytes = c.config.maxRequestBytes;
  limits.idleTimeout = std::chrono::milliseconds(c.config.idleTimeoutMs);
  limits.maxConnections = c.config.maxConnections;
  limits.maxPendingBytes = c.config.maxPendingBytes;
  limits.maxUnsentBytes = c.config.maxUnsentBytes;
  // More connections than descriptors would only make accepting fail.
  if (const std::uint64_t descriptors = platform::RaiseDescriptorLimit()) {
    const std::uint64_t usable =
        descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
    if (usable < limits.maxConnections) {
      limits.maxConnections = static_cast<std::uint32_t>(usable);
      c.startUpFacts.push_back("at most " + std::to_string(usable) +
                               " connections (open descriptors allowed: " +
                               std::to_string(descriptors) + ")");
    }
  }

  std::uint16_t port = 0;
  ExchangeProtocol* protocol = c.protocol.get();
  c.listener = OpenListener(
      c.io, c.config.ipAddress, c.config.firstPort,
      RequestProcessor{
          [protocol](std::uint8_t* data, std::size_t n) { protocol->DecipherBlocks(data, n); },
          [protocol](ByteStream& body, const std::string& peer) { protocol->ProcessDeciphered(body, peer); }},
      limits, c.config.bindAddress, port);
  if (!c.listener) {
    c.state.port = 0;
    c.state.addressText = Utf8ToCp1251("Только локальные клиенты");
  } else {
    c.state.port = port;
    c.state.addressText = std::to_string(port) + ", " + c.config.ipAddress + ", " +
                          platform::WireFromNative(c.config.computerName);
  }

  // The facts are taken here, before the io thread exists: afterwards the
  // configuration belongs to the requests (the database location changes).
  c.startUpFacts.insert(
      c.startUpFacts.begin(),
      {"port " + std::to_string(c.state.port.load()) + " (" + Cp1251ToUtf8(c.state.addressText) + ")",
       "users folder \"" + platform::Utf8FromNative(c.config.usersFolder) + "\", data folder \"" +
           platform::Utf8FromNative(c.config.dataFolder) + "\"",
       "settings file \"" + platform::Utf8FromNative(c.config.settingsFile) + "\"" +
           (c.config.settingsRefused ? " (refused: not read)" : "") + ", state code " +
           std::to_string(c.state.stateCode.load())});

  c.work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      c.io.get_executor());
  thread_ = std::thread([core = core_] {
    core->Run();
    core->ended.set_value();
  });
}

void ServerHost::StartServing() {
  // The texts of the server information are the io thread's: they change
  // between two requests.
  auto core = core_;
  const std::uint64_t mine = ++core->switches;
  asio::post(core->io, [core, mine] {
    ServerState& s = core->state;
    s.serverTag = "LEXORA";
    s.siteNumber = 1;
    s.configuredCount = 1;
    s.configuredValue1 = 0;
    s.configuredValue2 = 0;
    s.configuredFlags = 0;
    if (core->switches.load() != mine) return;
    s.runState = kRunServing;
    s.serving = true;
  });
}

void ServerHost::Pause() {
  ++core_->switches;
  ServerState& s = core_->state;
  s.serving = false;
  s.runState = kRunPaused;
  s.stateCode = kStateSound;
}

void ServerHost::Stop() {
  ++core_->switches;
  ServerState& s = core_->state;
  s.serving = false;
  s.stopFlag = 1;
}

std::int32_t ServerHost::Port() const { return core_->state.port.load(); }
std::int32_t ServerHost::RunState() const { return core_->state.runState.load(); }
std::string ServerHost::AddressText() const { return Cp1251ToUtf8(core_->state.addressText); }

void ServerHost::LogStartUp(const std::string& programName) const {
  for (const auto& fact : core_->startUpFacts) LogLine(programName + ": " + fact);
}

}  // namespace nxr::server
