#include "TMyServer.h"

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <unordered_set>

namespace nxr::server {

using asio::ip::tcp;

struct TMyServer::Shared {
  Shared(asio::io_context& io, RequestProcessor p, TransportLimits l)
      : acceptor(io), processor(std::move(p)), limits(l) {}
  tcp::acceptor acceptor;
  RequestProcessor processor;
  TransportLimits limits;
  std::unordered_set<Connection*> open;
  bool stopped = false;
};

class TMyServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Shared> shared)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(std::move(shared)) {
    shared_->open.insert(this);
  }
  ~Connection() { shared_->open.erase(this); }

  void Begin() {
    asio::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    ArmTimer();
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(head_),
                     [self](const asio::error_code& ec, std::size_t) { self->OnHead(ec); });
  }

  void Close() {
    asio::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  static constexpr std::size_t kChunk = 256 * 1024;

  void ArmTimer() {
    timer_.expires_after(shared_->limits.idleTimeout);
    std::weak_ptr<Connection> weak = shared_from_this();
    timer_.async_wait([weak](const asio::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Close();
    });
  }

  void OnHead(const asio::error_code& ec) {
    if (ec) return Close();
    const std::int64_t len = static_cast<std::int32_t>(
        (std::uint32_t(head_[0]) << 24) | (std::uint32_t(head_[1]) << 16) |
        (std::uint32_t(head_[2]) << 8) | std::uint32_t(head_[3]));
    // A negative or oversized announcement is not read: the connection closes.
    if (len < 0 || len > shared_->limits.maxRequestBytes) return Close();
    expected_ = static_cast<std::size_t>(len);
    // Memory grows with the bytes that really arrive, not with the announcement.
    body_.Reserve(expected_ < kChunk ? expected_ : kChunk);
    ReadMore();
  }

  void ReadMore() {
    const std::size_t have = body_.Size();
    if (have == expected_) return Process();
    // Read in steps that double with what has arrived: few reads for a large
    // body, yet a peer can only make us hold what it really sent.
    std::size_t step = expected_ - have;
    const std::size_t most = have > kChunk ? have : kChunk;
    if (step > most) step = most;
    body_.Resize(have + step);
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(body_.Data() + have, step),
                     [self, have, step](const asio::error_code& ec, std::size_t n) {
                       if (ec) return self->Close();
                       self->body_.Resize(have + n);
                       self->ArmTimer();
                       self->ReadMore();
                     });
  }

  void Process() {
    timer_.cancel();
    if (shared_->stopped) return Close();
    try {
      shared_->processor(body_);
    } catch (...) {
      // The processor answers every failure itself; whatever escapes is dropped.
    }
    const std::uint32_t n = static_cast<std::uint32_t>(body_.Size());
    head_ = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    std::array<asio::const_buffer, 2> frame = {asio::buffer(head_),
                                               asio::buffer(body_.Data(), body_.Size())};
    ArmTimer();
    auto self = shared_from_this();
    asio::async_write(socket_, frame,
                      [self](const asio::error_code&, std::size_t) { self->Close(); });
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
  std::array<std::uint8_t, 4> head_{};
  std::size_t expected_ = 0;
  ByteStream body_;
};

TMyServer::TMyServer(asio::io_context& io, std::string hostText, std::uint16_t port,
                     RequestProcessor processor, TransportLimits limits,
                     std::string bindAddress)
    : io_(io),
      hostText_(std::move(hostText)),
      port_(port),
      bindAddress_(std::move(bindAddress)),
      shared_(std::make_shared<Shared>(io, std::move(processor), limits)) {}

TMyServer::~TMyServer() { Stop(); }

bool TMyServer::Start() {
  asio::error_code ec;
  tcp::endpoint ep(tcp::v4(), port_);
  if (!bindAddress_.empty()) {
    auto addr = asio::ip::make_address_v4(bindAddress_, ec);
    if (ec) return false;
    ep = tcp::endpoint(addr, port_);
  }
  auto& a = shared_->acceptor;
  a.open(tcp::v4(), ec);
  if (ec) return false;
#ifndef _WIN32
  // Lets a restarted server take its port back while old connections linger in
  // TIME_WAIT; on Windows the same option would let two servers share a port.
  a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    a.close(ignored);
    return false;
  }
  active_ = true;
  Accept();
  return true;
}

namespace {
template <typename SharedPtr, typename MakeConnection>
void AcceptLoop(SharedPtr shared, MakeConnection make) {
  shared->acceptor.async_accept([shared, make](const asio::error_code& ec, tcp::socket socket) {
    if (shared->stopped) return;
    if (!ec) {
      if (shared->open.size() >= shared->limits.maxConnections) {
        asio::error_code ignored;
        socket.close(ignored);
      } else {
        make(std::move(socket));
      }
    }
    if (shared->acceptor.is_open()) AcceptLoop(shared, make);
  });
}
}  // namespace

void TMyServer::Accept() {
  auto shared = shared_;
  AcceptLoop(shared, [shared](tcp::socket socket) {
    std::make_shared<Connection>(std::move(socket), shared)->Begin();
  });
}

void TMyServer::Stop() {
  if (!shared_ || shared_->stopped) return;
  shared_->stopped = true;
  active_ = false;
  asio::error_code ignored;
  shared_->acceptor.close(ignored);
  std::vector<Connection*> open(shared_->open.begin(), shared_->open.end());
  for (Connection* c : open) c->Close();
}

std::size_t TMyServer::OpenConnections() const { return shared_->open.size(); }

std::unique_ptr<TMyServer> OpenListener(asio::io_context& io, const std::string& hostText,
                                        std::uint16_t firstPort, RequestProcessor processor,
                                        TransportLimits limits, const std::string& bindAddress,
                                        std::uint16_t& port) {
  for (std::uint32_t p = firstPort; p < 65000; ++p) {
    auto server = std::make_unique<TMyServer>(io, hostText, static_cast<std::uint16_t>(p),
                                              processor, limits, bindAddress);
    if (server->Start()) {
      port = static_cast<std::uint16_t>(p);
      return server;
    }
  }
  port = 0;
  return nullptr;
}

}  // namespace nxr::server
