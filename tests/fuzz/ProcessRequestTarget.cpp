#include "ProcessRequestTarget.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server/core/ExchangeProtocol.h"
#include "server/core/ExchangeSettings.h"
#include "server/core/Scheduler.h"
#include "server/core/TStreamI.h"
#include "server/stores/ServerStores.h"

using namespace nxr;
using namespace nxr::server;

namespace {

// Timers never fire while fuzzing; the lock table still tracks them.
class IdleScheduler : public Scheduler {
 public:
  TimerId ScheduleOnce(std::chrono::milliseconds, std::function<void()>) override { return ++next_; }
  void Cancel(TimerId) override {}

 private:
  TimerId next_ = 0;
};

struct World {
  World() {
    root = std::filesystem::temp_directory_path() /
           ("nxr-fuzz-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(root / "users");
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "etc");
    config.usersFolder = (root / "users").string() + "/";
    config.dataFolder = (root / "data").string() + "/";
    config.settingsFile = (root / "etc" / "Lexorium.ini").string();
    config.fixedKey = DefaultFixedKey();
    for (int i = 0; i < 3; ++i) config.clientTexts[i] = DefaultClientText(i);
    state.serving = true;
    state.runState = 1;
    protocol = std::make_unique<ExchangeProtocol>(config, state);
    stores = std::make_unique<ServerStores>(config.usersFolder, config.dataFolder, scheduler);
    stores->RegisterCommands(protocol->Commands());
    outer.SetKey(config.fixedKey);
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
  ServerConfiguration config;
  ServerState state;
  IdleScheduler scheduler;
  std::unique_ptr<ExchangeProtocol> protocol;
  std::unique_ptr<ServerStores> stores;
  TStreamI outer;
};

}  // namespace

void ProcessOneRequest(const std::uint8_t* data, std::size_t size) {
  static World world;
  ByteStream body(std::vector<std::uint8_t>(data, data + size));
  if (size) world.outer.Encode(body);
  world.protocol->ProcessRequest(body);
  // Every non-empty request gets an enciphered reply of whole blocks, at
  // least the two blocks of the error reply; an empty one gets nothing.
  if (size == 0 ? body.Size() != 0 : body.Size() < 16 || body.Size() % 8 != 0) std::abort();
}
