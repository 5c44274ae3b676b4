#pragma once
// An installation for NXUpdApp in a temporary folder: registry file, settings
// file, upgrades folder with the local state, a unit folder, an update site
// (nginx serving a tree published by nxupd-publish) and the program started
// as a child with that environment.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/NginxFixture.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "support/UpdateTree.h"

namespace nxr::test {

inline const std::string kApp = NXUPDAPP_EXE;
inline const std::string kPublisher = NXUPD_PUBLISH_EXE;

// Waits until pred holds, checking every 50 ms, at most `limit` (a bound so
// that a broken program fails the test instead of hanging it).
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(120000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void PutLe(std::string& s, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The control file's bytes: magic, command, and for all but 253 the user name.
inline std::string ControlBytes(std::int32_t command, const std::string& user) {
  std::string s;
  PutLe(s, 0x55AC, 2);
  PutLe(s, static_cast<std::uint32_t>(command), 4);
  if (command != 253) {
    PutLe(s, user.size(), 4);
    s += user;
  }
  return s;
}

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind notify socket");
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& Path() const { return path_; }
  // Everything received so far, datagram after datagram.
  const std::string& Received() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }
  bool Saw(const std::string& line) { return Received().find(line) != std::string::npos; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string text_;
};

struct InstallationOptions {
  std::string settings = "[AutoUpdate]\nenabled=1\n[AutoUpdateApp]\nenabled=1\n";
  std::map<std::string, int> slowPaths;  // served slowly (bytes per second)
  bool slowParts = false;                // every part of update 2 slowly
  std::string updateServer;              // the registry's UpdateServer; empty: the nginx of the installation
};

class Installation {
 public:
  explicit Installation(InstallationOptions o = {}) {
    for (const char* d : {"www", "upgrades", "etc", "systemd", "scratch", "install/Client"}) dir_.MakeDir(d);
    // The port is chosen first, so that the tree is published with the
    // address nginx will serve it at.
    const int port = FreePort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    tree_ = std::make_unique<UpdateTree>(kPublisher, dir_ / "www", base, dir_ / "scratch");
    tree_->Publish({.id = 2, .size = 40000, .updver = 2, .partSize = 4096});
    NginxOptions no;
    no.port = port;
    no.slowPaths = o.slowPaths;
    if (o.slowParts)
      for (const auto& p : tree_->Get(2).partPaths) no.slowPaths[p] = 2000;
    nginx_ = std::make_unique<NginxFixture>(dir_ / "www", no);
    dir_.Write("registry.ini", "[SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client]\nUpgradesFolder=" + (dir_ / "upgrades") +
                                   "\nIniFile=" + (dir_ / "etc/nxupd.ini") + "\nInstall Path=" + (dir_ / "install") +
                                   "\nUpdateServer=" + (o.updateServer.empty() ? base : o.updateServer) + "\n");
    dir_.Write("etc/nxupd.ini", o.settings);
    WriteDbState(dir_ / "upgrades/dbstate.xml", {1});
  }

  std::string operator/(const std::string& name) const { return dir_ / name; }
  const TempDir& Dir() const { return dir_; }
  UpdateTree& Tree() { return *tree_; }
  NginxFixture& Nginx() { return *nginx_; }

  std::map<std::string, std::string> Env(const std::string& session = "s1") const {
    return {{"NXR_REGISTRY_FILE", dir_ / "registry.ini"},
            {"NXR_SYSTEMD_DIR", dir_ / "systemd"},
            {"NXR_SESSION_ID", "nxrtest-" + std::to_string(::getpid()) + "-" + session},
            // The unit folder is the test's own: its user may control the service.
            {"NXR_SERVICE_GROUP", GroupName()},
            {"TMPDIR", dir_ / "scratch"},
            // The tray's partial downloads: in the test's folder, not the user's cache.
            {"XDG_CACHE_HOME", dir_ / "scratch"},
            // The tray's log file: in the test's folder, not the user's state.
            {"XDG_STATE_HOME", dir_ / "state"}};
  }

  std::unique_ptr<Process> Start(const std::vector<std::string>& args, std::map<std::string, std::string> extra,
                                 const std::string& log, const std::string& session = "s1") const {
    auto env = Env(session);
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<Process>(kApp, args, env, dir_ / log);
  }
  int Run(const std::vector<std::string>& args, const std::string& log, const std::string& session = "s1") const {
    Process p(kApp, args, Env(session), dir_ / log);
    return p.Wait(std::chrono::milliseconds(60000));
  }

  // The control file, written in one go.
  void Command(std::int32_t command, const std::string& user = "ANY\\user") const {
    const std::string tmp = dir_ / "scratch/control.tmp";
    { std::ofstream(tmp, std::ios::binary | std::ios::trunc) << ControlBytes(command, user); }
    std::filesystem::rename(tmp, dir_ / "upgrades/downloadcomm.log");
  }

  // The first field of the download state record; nullopt when there is none.
  std::optional<std::int32_t> State() const {
    const std::string s = ReadAll(dir_ / "upgrades/downloadstate.log");
    if (s.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    return static_cast<std::int32_t>(v);
  }
  bool Assembled(int id) const {
    const auto& u = tree_->Get(id);
    return ReadAll(dir_ / ("upgrades/" + u.fileName)) == u.data &&
           std::filesystem::exists(dir_ / ("upgrades/" + u.fileName + ".md5"));
  }

 private:
  TempDir dir_;
  std::unique_ptr<UpdateTree> tree_;
  std::unique_ptr<NginxFixture> nginx_;
};

}  // namespace nxr::test
