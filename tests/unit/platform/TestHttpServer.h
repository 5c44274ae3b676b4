#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the HTTP client's and the
// downloaders' tests: answers from a table of paths, keeps connections open,
// and records what came in (request lines, headers, connections), so that a
// test can see what reached the wire. One thread per connection. A path may
// also be answered by a stream written piece by piece (a slow or endless
// server). Bodies are written from the table as they are, never copied.
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nxr::test {

class TestHttpServer {
 public:
  enum class Behaviour {
    Answer,     // the table's reply, or 404
    CloseAtOnce,  // accept and close without a byte: the client gets no status
    NeverAnswer,  // read the request and keep silent until the server stops
  };

  // An answer written piece by piece: `head` as it is (status line and
  // headers, and what else it holds), then `piece` every `every`, `count`
  // times (an empty piece: silence), then `tail`; then the connection closes.
  // The stream ends early when the client goes or the server stops.
  struct Stream {
    std::string head;
    std::string piece;
    std::chrono::milliseconds every{0};
    int count = 0;
    std::string tail;
  };

  struct Request {
    std::string line;     // "GET /x HTTP/1.1"
    std::string headers;  // all header lines, as received
    int connection = 0;   // 1 for the first connection, ...
  };

  TestHttpServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestHttpServer() {
    stopping_ = true;
    {
      std::lock_guard lock(mutex_);
      silent_.notify_all();
    }
    std::error_code ec;
    {
      // A connection of our own wakes the blocking accept.
      asio::ip::tcp::socket wake(io_);
      wake.connect(acceptor_.local_endpoint(), ec);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& s : sockets_) s->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
    for (auto& t : threads_) t.join();
  }

  int Port() const { return acceptor_.local_endpoint().port(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }

  void Set(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    table_[path] = std::make_shared<const Reply>(Reply{status, std::move(body)});
  }
  void SetStream(const std::string& path, Stream stream) {
    std::lock_guard lock(mutex_);
    streams_[path] = std::make_shared<const Stream>(std::move(stream));
  }
  void SetBehaviour(Behaviour b) { behaviour_ = b; }
  // Plays a proxy that wants Basic credentials: a request without this
  // header line ("Proxy-Authorization: Basic ...") is answered 407 with a
  // Basic challenge. Empty: none is asked for.
  void RequireProxyCredentials(std::string headerLine) {
    std::lock_guard lock(mutex_);
    requiredHeader_ = std::move(headerLine);
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int Connections() const { return connections_; }
  // Requests whose request line contains the text.
  int Count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& r : requests_)
      if (r.line.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
      std::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) return;
      const int number = ++connections_;
#ifdef _WIN32
      // A blocking read on Windows does not end when another thread shuts
      // the socket down, and a client may keep an idle connection for long
      // (WinHTTP's pool): the read gives up now and then to see whether the
      // server stops.
      const DWORD lookMs = 200;
      ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&lookMs),
                   sizeof lookMs);
#endif
      std::lock_guard lock(mutex_);
      sockets_.push_back(socket);
      threads_.emplace_back([this, socket, number] { Serve(*socket, number); });
    }
  }

  void Serve(asio::ip::tcp::socket& socket, int number) {
    if (behaviour_ == Behaviour::CloseAtOnce) {
      // Shut down, not closed: the destructor may shut the same socket down
      // from its thread meanwhile, and a close would change the object under
      // it. The socket closes with its last owner.
      std::error_code ec;
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      return;
    }
    asio::streambuf in;
    for (;;) {
      std::error_code ec;
      asio::read_until(socket, in, "\r\n\r\n", ec);
      if (ec == asio::error::timed_out && !stopping_) continue;
      if (ec) return;
      std::string head(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
      const auto end = head.find("\r\n\r\n");
      head.resize(end + 4);
      in.consume(end + 4);
      Request r;
      r.line = head.substr(0, head.find("\r\n"));
      r.headers = head.substr(r.line.size() + 2);
      r.connection = number;
      std::string path = r.line.substr(r.line.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      if (auto scheme = path.find("://"); scheme != std::string::npos)
        path = path.substr(path.find('/', scheme + 3));
      std::shared_ptr<const Reply> reply = notFound_;
      std::shared_ptr<const Stream> stream;
      {
        std::unique_lock lock(mutex_);
        requests_.push_back(r);
        if (behaviour_ == Behaviour::NeverAnswer) {
          silent_.wait(lock, [this] { return stopping_.load(); });
          return;
        }
        if (auto it = streams_.find(path); it != streams_.end()) stream = it->second;
        if (auto it = table_.find(path); it != table_.end()) reply = it->second;
        if (!requiredHeader_.empty() && r.headers.find(requiredHeader_ + "\r\n") == std::string::npos) {
          reply = challenge_;
          stream.reset();
        }
      }
      if (stream) {
        WriteStream(socket, *stream);
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        return;
      }
      const std::string answer = "HTTP/1.1 " + std::to_string(reply->status) + " X\r\n" +
                                 (reply == challenge_ ? "Proxy-Authenticate: Basic realm=\"proxy\"\r\n" : "") +
                                 "Content-Length: " + std::to_string(reply->body.size()) +
                                 "\r\nConnection: keep-alive\r\n\r\n";
      asio::write(socket, std::array<asio::const_buffer, 2>{asio::buffer(answer), asio::buffer(reply->body)}, ec);
      if (ec) return;
    }
  }

  void WriteStream(asio::ip::tcp::socket& socket, const Stream& stream) {
    std::error_code ec;
    asio::write(socket, asio::buffer(stream.head), ec);
    for (int i = 0; i < stream.count && !ec; ++i) {
      {
        std::unique_lock lock(mutex_);
        if (silent_.wait_for(lock, stream.every, [this] { return stopping_.load(); })) return;
      }
      if (!stream.piece.empty()) asio::write(socket, asio::buffer(stream.piece), ec);
    }
    if (!ec) asio::write(socket, asio::buffer(stream.tail), ec);
  }

  struct Reply {
    int status;
    std::string body;
  };

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::condition_variable silent_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  const std::shared_ptr<const Reply> notFound_ = std::make_shared<const Reply>(Reply{404, "not found"});
  const std::shared_ptr<const Reply> challenge_ = std::make_shared<const Reply>(Reply{407, "credentials"});
  std::string requiredHeader_;
  std::map<std::string, std::shared_ptr<const Reply>> table_;
  std::map<std::string, std::shared_ptr<const Stream>> streams_;
  std::vector<Request> requests_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<Behaviour> behaviour_{Behaviour::Answer};
};

}  // namespace nxr::test
