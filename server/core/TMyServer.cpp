#include "TMyServer.h"

#include <algorithm>
#include <array>
#include <new>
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
  // A 32-bit process keeps its address space for many connections.
  static constexpr std::size_t kUpfront = sizeof(void*) >= 8 ? (16u << 20) + 16 : (1u << 20);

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
    // One buffer for the whole body and the reply's padding, up to a bound:
    // reserved pages cost address space, not memory, until bytes arrive.
    // Larger bodies grow with what really arrives.
    if (!Grow(std::min(expected_ + 16, kUpfront))) return Close();
    ReadMore();
  }

  bool Grow(std::size_t capacity) {
    try {
      body_.Reserve(capacity);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  void ReadMore() {
    const std::size_t have = body_.Size();
    if (have == expected_) return Process();
    std::size_t room = body_.Bytes().capacity() - have;
    if (room == 0) {
      const std::size_t doubled = std::max(kChunk, body_.Bytes().capacity() * 2);
      if (!Grow(std::min(expected_ + 16, doubled))) return Close();
      room = body_.Bytes().capacity() - have;
    }
    const std::size_t step = std::min(expected_ - have, room);
    body_.Resize(have + step);
    auto self = shared_from_this();
    // Whatever has arrived: every arrival restarts the idle timer, so a slow
    // but steady sender is never cut off, a silent one always is.
    socket_.async_read_some(asio::buffer(body_.Data() + have, step),
                     [self, have](const asio::error_code& ec, std::size_t n) {
                       if (ec) return self->Close();
                       self->body_.Resize(have + n);
                       self->DecipherArrived();
                       self->ArmTimer();
                       self->ReadMore();
                     });
  }

  // Deciphers the whole blocks that have arrived since the last call, so that
  // deciphering overlaps with the sender's sending.
  void DecipherArrived() {
    const std::size_t whole = body_.Size() / 8 * 8;
    if (whole > deciphered_ && shared_->processor.decipher)
      shared_->processor.decipher(body_.Data() + deciphered_, (whole - deciphered_) / 8);
    deciphered_ = whole;
  }

  void Process() {
    timer_.cancel();
    if (shared_->stopped) return Close();
    try {
      shared_->processor.process(body_);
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
  std::size_t deciphered_ = 0;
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
