#pragma once
// Our own small HTTP/1.1 server for the update agent's tests: serves a folder
// over loopback with persistent connections, and misbehaves on request in
// scripted ways, per path, for the first N requests of that path (or every
// one): an error status, a reset connection, a connection closed before any
// status line, a truncated body, a body that stalls, or a document whose
// digest can never match. It counts the requests of every path, faulted or
// not, in the order they arrive.
//
// One thread accepts; each connection gets a thread of its own with blocking
// reads and writes, so a stalled answer holds up nothing else. Everything is
// stopped and joined by the destructor. All public members may be called from
// any thread.
#include <sys/socket.h>

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Process.h"

namespace nxr::test {

enum class Fault {
  Status,    // answer with `status` and a short plain-text body (no XML document)
  Reset,     // read the request, then reset the connection without an answer
  NoStatus,  // read the request, then close the connection before a status line
  Truncate,  // announce the whole body, send half of it, then close
  Slow,      // send the head and half the body, hold the rest back for `delay`
  Corrupt,   // serve the document with one character of its data changed: it
             // still parses, but its digest never matches
};

struct FaultRule {
  Fault fault = Fault::Status;
  int status = 404;
  int times = -1;  // the first `times` requests of the path; -1: every request
  std::chrono::milliseconds delay{0};
};

class FaultHttpServer {
 public:
  // Serves `root` on 127.0.0.1:`port` (a free port when 0).
  explicit FaultHttpServer(std::string root, int port = 0)
      : root_(std::move(root)), acceptor_(io_) {
    const int p = port ? port : FreePort();
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p));
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  }

  ~FaultHttpServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      // shutdown() wakes a blocking accept() or read() on Linux; close() would not.
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (auto& s : open_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    wake_.notify_all();
    acceptThread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  FaultHttpServer(const FaultHttpServer&) = delete;
  FaultHttpServer& operator=(const FaultHttpServer&) = delete;

  int Port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Sets (replaces) the behaviour of one path, e.g. "/upload/update/xml/cvupd_2025.xml".
  void Script(const std::string& path, FaultRule rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_[path] = rule;
  }
  void ClearScripts() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
  }
  // Requests of a path so far, faulted ones included.
  int Requests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  // Paths of all requests in the order they arrived.
  std::vector<std::string> RequestLog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  int Connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
  }
  void ResetCounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.clear();
    log_.clear();
  }

 private:
  using Socket = asio::ip::tcp::socket;

  struct Request {
    std::string method, path;
    bool keepAlive = true;
  };

  void AcceptLoop() {
    for (;;) {
      auto socket = std::make_shared<Socket>(io_);
      asio::error_code ec;
      acceptor_.accept(*socket, ec);
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (ec) continue;
      ++connections_;
      open_.push_back(socket);
      threads_.emplace_back([this, socket] { Serve(socket); });
    }
  }

  void Serve(std::shared_ptr<Socket> socket) {
    std::string buffer;
    try {
      for (;;) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
          char chunk[4096];
          asio::error_code ec;
          const std::size_t n = socket->read_some(asio::buffer(chunk), ec);
          if (ec) return Forget(socket);
          buffer.append(chunk, n);
        }
        const Request req = Parse(buffer.substr(0, end));
        buffer.erase(0, end + 4);
        if (!Answer(*socket, req)) return Forget(socket);
      }
    } catch (const std::exception&) {
      Forget(socket);
    }
  }

  void Forget(const std::shared_ptr<Socket>& socket) {
    asio::error_code ec;
    socket->close(ec);
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), socket), open_.end());
  }

  static Request Parse(const std::string& head) {
    Request r;
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::size_t a = line.find(' ');
    const std::size_t b = line.rfind(' ');
    r.method = line.substr(0, a);
    std::string target = a == std::string::npos ? "" : line.substr(a + 1, b - a - 1);
    const std::string version = line.substr(b + 1);
    // A request through a proxy names the whole address.
    if (target.rfind("http://", 0) == 0) {
      const std::size_t slash = target.find('/', 7);
      target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    r.path = target.substr(0, target.find('?'));
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    r.keepAlive = version == "HTTP/1.1" ? lower.find("\r\nconnection: close") == std::string::npos
                                        : lower.find("\r\nconnection: keep-alive") != std::string::npos;
    return r;
  }

  // Answers one request; false when the connection is to end.
  bool Answer(Socket& socket, const Request& req) {
    bool faulted = false;
    FaultRule rule;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const int n = ++counts_[req.path];
      log_.push_back(req.path);
      auto it = rules_.find(req.path);
      if (it != rules_.end() && (it->second.times < 0 || n <= it->second.times)) {
        faulted = true;
        rule = it->second;
      }
    }
    if (faulted && rule.fault == Fault::Status) {
      return Send(socket, req, rule.status, "text/plain", "status " + std::to_string(rule.status) + "\n");
    }
    if (faulted && rule.fault == Fault::Reset) {
      socket.set_option(asio::socket_base::linger(true, 0));
      return false;
    }
    if (faulted && rule.fault == Fault::NoStatus) {
      socket.shutdown(Socket::shutdown_both);
      return false;
    }

    std::string body;
    if (!ReadServed(req.path, body)) return Send(socket, req, 404, "text/plain", "not found\n");
    if (faulted && rule.fault == Fault::Corrupt) {
      std::size_t at = body.find("<data>");
      at = at == std::string::npos ? body.size() / 2 : at + 6;
      if (at < body.size()) body[at] = body[at] == 'A' ? 'B' : 'A';
    }
    const std::string type = req.path.size() > 4 && req.path.substr(req.path.size() - 4) == ".xml"
                                 ? "text/xml"
                                 : "application/octet-stream";
    if (faulted && (rule.fault == Fault::Truncate || rule.fault == Fault::Slow)) {
      const std::size_t half = body.size() / 2;
      asio::write(socket, asio::buffer(Head(200, type, body.size(), req.keepAlive)));
      if (req.method != "HEAD") asio::write(socket, asio::buffer(body.data(), half));
      if (rule.fault == Fault::Truncate) return false;
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, rule.delay, [this] { return stopping_; })) return false;
      lock.unlock();
      if (req.method != "HEAD") asio::write(socket, asio::buffer(body.data() + half, body.size() - half));
      return req.keepAlive;
    }
    return Send(socket, req, 200, type, body);
  }

  bool ReadServed(const std::string& path, std::string& body) const {
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) return false;
    const std::string file = root_ + path;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    std::ifstream in(file, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
    return true;
  }

  static std::string Head(int status, const std::string& type, std::size_t length, bool keepAlive) {
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 500 ? "Internal Server Error"
                                                                                             : "Status";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) +
           (keepAlive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  }

  bool Send(Socket& socket, const Request& req, int status, const std::string& type, const std::string& body) {
    std::string out = Head(status, type, body.size(), req.keepAlive);
    if (req.method != "HEAD") out += body;
    asio::write(socket, asio::buffer(out));
    return req.keepAlive;
  }

  std::string root_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, FaultRule> rules_;
  std::map<std::string, int> counts_;
  std::vector<std::string> log_;
  int connections_ = 0;
  std::vector<std::shared_ptr<Socket>> open_;
  std::vector<std::thread> threads_;
};

}  // namespace nxr::test
