#pragma once
// A server program started for real in a temporary installation: registry
// file, users and data folders, settings file on a free loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/Process.h"
#include "support/TempDir.h"
#include "tools/lexora-client/ExchangeClient.h"

namespace nxr::test {

struct ServerInfo {
  std::string tag, identity, address, computer, ip;
  int port = 0, site = 0, runState = -1, stateCode = -1, stopFlag = -1, count = 0;
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    port = FreePort();
    dir.MakeDir("users");
    dir.MakeDir("data");
    dir.MakeDir("etc");
    dir.MakeDir("program");
    dir.MakeDir("common");
    dir.Write("registry.ini", "[SOFTWARE\\Nexarel\\ИСС КОРВИНА]\nUsers=" + (dir / "users") +
                                  "\nData=" + (dir / "data") + "\nini=" + (dir / "etc/Lexorium.ini") + "\n");
    WriteSettings(port);
    env = {{"NXR_REGISTRY_FILE", dir / "registry.ini"},
           {"NXR_PROGRAM_DIR", dir / "program"},
           {"NXR_COMMON_DATA_DIR", dir / "common"},
           {"NXR_COMPUTER_NAME", "localhost"},
           {"NXR_SYSTEMD_DIR", dir.MakeDir("systemd")},
           {"NXR_SESSION_ID", "it-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)},
           {"TMPDIR", dir.Path()}};
  }

  void WriteSettings(int firstPort, const std::string& extra = "") {
    dir.Write("etc/Lexorium.ini", "[TCP]\r\nPORT=" + std::to_string(firstPort) +
                                      "\r\nBind=127.0.0.1\r\nIdleTimeoutMs=5000\r\n" + extra);
  }

  std::unique_ptr<Process> Start(const std::string& program, std::vector<std::string> args = {}) {
    return std::make_unique<Process>(program, args, env, dir / ("log-" + std::to_string(++starts)));
  }

  client::ExchangeClient Client(int atPort = 0, const std::string& session = "it") {
    client::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<std::uint16_t>(atPort ? atPort : port);
    o.session = session;
    o.timeout = std::chrono::milliseconds(5000);
    return client::ExchangeClient(o);
  }

  ServerInfo Info(int atPort = 0) {
    client::ExchangeClient c = Client(atPort);
    ByteStream p;
    p.WriteI32(0);
    client::Reply r = c.Call(139, p);
    EXPECT_EQ(r.status, 139);
    ServerInfo i;
    ByteStream& b = r.body;
    i.tag = client::GetString(b);
    i.identity = client::GetString(b);
    i.address = client::GetString(b);
    for (int k = 0; k < 3; ++k) client::GetString(b);
    i.port = b.ReadI32();
    i.computer = client::GetString(b);
    i.ip = client::GetString(b);
    i.site = b.ReadI32();
    i.runState = b.ReadI32();
    i.stateCode = b.ReadU8();
    i.stopFlag = b.ReadI32();
    i.count = b.ReadI32();
    return i;
  }

  // Polls until the server answers on its port (or the time is up).
  // Until the server answers, and (serving) has begun serving: the port
  // answers from the moment it opens, serving follows a moment later.
  bool WaitReady(Process& p, int atPort = 0, bool serving = true) {
    for (int i = 0; i < 500; ++i) {
      try {
        const ServerInfo info = Info(atPort);
        if (!serving || info.runState == 1) return true;
      } catch (const std::exception&) {
      }
      if (p.Wait(std::chrono::milliseconds(20)) != -1) return false;
    }
    return false;
  }

  // Polls a condition on the server information (signals arrive asynchronously).
  template <typename Pred>
  bool WaitFor(Pred pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred(Info())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempDir dir;
  int port = 0;
  int starts = 0;
  std::map<std::string, std::string> env;
};

}  // namespace nxr::test
