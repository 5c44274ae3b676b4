#pragma once
// tinyproxy on a loopback port, run in the foreground as the test's user with
// a configuration, log and pid file of its own in a temporary folder, and,
// when a user name is given, Basic authentication ("BasicAuth user password").
// Its log tells which addresses were asked of it.
//
// Stopped (SIGTERM) when the object goes.
#include <memory>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"

namespace nxr::test {

struct TinyproxyOptions {
  std::string user{};  // empty: no authentication
  std::string password{};
  int port = 0;  // 0: a free port
  // The loopback address it listens on; clients reach it from 127.0.0.1.
  std::string host = "127.0.0.1";
};

class TinyproxyFixture {
 public:
  explicit TinyproxyFixture(TinyproxyOptions options = {})
      : options_(std::move(options)), port_(options_.port ? options_.port : FreePort()) {
    const std::string d = dir_.Path();
    std::string c = "Port " + std::to_string(port_) +
                    "\nListen " + options_.host + "\nTimeout 60\nMaxClients 64\nAllow 127.0.0.1\n"
                    "LogLevel Info\nLogFile \"" + d + "/tinyproxy.log\"\nPidFile \"" + d +
                    "/tinyproxy.pid\"\nDisableViaHeader Yes\n";
    if (!options_.user.empty()) c += "BasicAuth " + options_.user + " " + options_.password + "\n";
    dir_.Write("tinyproxy.conf", c);
    process_ = std::make_unique<Process>(FindProgram("tinyproxy", "tinyproxy"),
                                         std::vector<std::string>{"-d", "-c", d + "/tinyproxy.conf"},
                                         std::map<std::string, std::string>{}, d + "/stderr.log");
    WaitListening(*process_, port_, "tinyproxy", d + "/tinyproxy.log", options_.host);
  }
  TinyproxyFixture(const TinyproxyFixture&) = delete;
  TinyproxyFixture& operator=(const TinyproxyFixture&) = delete;

  int Port() const { return port_; }
  std::string HostPort() const { return options_.host + ":" + std::to_string(port_); }
  std::string Url() const { return "http://" + HostPort(); }

  std::string Log() const { return ReadFileText(dir_ / "tinyproxy.log"); }

  // Requests that reached the proxy (before any authentication) whose
  // request line contains `text`, e.g. a path or a whole address.
  int Requests(const std::string& text = "") const {
    int n = 0;
    for (const auto& line : ReadLines(dir_ / "tinyproxy.log"))
      if (line.find("Request (file descriptor") != std::string::npos && line.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  TempDir dir_;
  TinyproxyOptions options_;
  int port_;
  std::unique_ptr<Process> process_;
};

}  // namespace nxr::test
