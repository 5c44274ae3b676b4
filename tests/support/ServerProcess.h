#pragma once
// Shared pieces of the fixtures that run a real server program (nginx,
// tinyproxy): finding the program, waiting until its port accepts, the
// current user and group, and reading a log file.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Process.h"

namespace nxr::test {

// The full path of a program: the usual system folders first (sbin is often
// not on an unprivileged PATH), then PATH. Throws with the package to install.
inline std::string FindProgram(const std::string& name, const std::string& package) {
  std::vector<std::string> dirs{"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');) dirs.push_back(d);
  }
  for (const auto& d : dirs) {
    const std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  throw std::runtime_error(name + " not found: scripts/setup.sh installs the package " + package);
}

// `host`: an IPv4 address of the loopback interface.
inline bool PortAccepts(int port, const std::string& host = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Waits until the program listens on the port; throws with its log when it
// ends first or does not listen within 20 seconds.
inline void WaitListening(Process& p, int port, const std::string& what, const std::string& logFile,
                          const std::string& host = "127.0.0.1") {
  for (int i = 0; i < 2000; ++i) {
    if (PortAccepts(port, host)) return;
    if (p.Wait(std::chrono::milliseconds(10)) != -1) break;
  }
  std::ifstream in(logFile, std::ios::binary);
  throw std::runtime_error(what + " did not start listening on " + host + ":" + std::to_string(port) + ":\n" +
                           std::string(std::istreambuf_iterator<char>(in), {}) + "\n" + p.Log());
}

inline std::string UserName() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : std::to_string(::geteuid());
}

inline std::string GroupName() {
  const group* gr = ::getgrgid(::getegid());
  return gr ? gr->gr_name : std::to_string(::getegid());
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace nxr::test
