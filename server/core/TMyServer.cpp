#include "TMyServer.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <new>
#include <unordered_set>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>

namespace nxr::server {

using asio::ip::tcp;

namespace {
// A reply frame carries a signed 32-bit length.
constexpr std::uint64_t kMaxFrameBody = 0x7FFFFFFF;
// Room a body starts with; it doubles as its bytes arrive.
constexpr std::size_t kFirstRoom = 16 * 1024;
// Most bytes handed to one write: progress is seen, and the idle timer
// restarted, at least this often.
constexpr std::size_t kWriteChunk = 256 * 1024;
constexpr int kSendBuffer = 256 * 1024;
// Pause of the accept loop when the process has no descriptor to spare.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

bool OutOfDescriptors(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         ec == std::errc::too_many_files_open_in_system;
}
}  // namespace

struct TMyServer::Shared : std::enable_shared_from_this<Shared> {
  Shared(asio::io_context& io, RequestProcessor p, TransportLimits l)
      : acceptor(io), backoff(io), processor(std::move(p)), limits(l) {}

  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  RequestProcessor processor;
  TransportLimits limits;
  bool stopped = false;

  std::unordered_set<Connection*> open;
  // Requests whose body is still arriving, by the order their heads arrived.
  std::map<std::uint64_t, Connection*> reading;
  std::uint64_t nextSeq = 0;
  std::uint64_t pendingBytes = 0;  // body room held by requests not yet processed
  std::uint64_t unsentBytes = 0;   // reply bytes not yet written
  // Waiting for pending bytes to drop; held here, as no operation of theirs is outstanding.
  std::vector<std::shared_ptr<Connection>> parked;
  std::deque<std::shared_ptr<Connection>> ready;  // complete, in order of completion
  bool wakePosted = false;
  bool drainPosted = false;

  void AcceptLoop();
  void ScheduleWake();
  void ScheduleDrain();
};

class TMyServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Shared> shared)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(std::move(shared)) {
    shared_->open.insert(this);
  }
  ~Connection() {
    Release();
    shared_->open.erase(this);
  }

  void Begin() {
    asio::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // A send buffer of its own size: the system reports room for more only
    // once a good part of the buffer has drained, so with a large buffer a
    // slow reader would show no progress for longer than the idle time-out.
    socket_.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
    // Who sent the request is the accepted socket's peer, never anything the
    // request says about itself.
    asio::error_code unknown;
    const tcp::endpoint remote = socket_.remote_endpoint(unknown);
    if (!unknown) peer_ = remote.address().to_string();
    ArmTimer();
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(head_),
                     [self](const asio::error_code& ec, std::size_t) { self->OnHead(ec); });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    DisarmTimer();
    Release();
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // Goes on reading after a wait for pending bytes.
  void Resume() {
    if (closed_ || !parked_) return;
    parked_ = false;
    ArmTimer();
    ReadMore();
  }

  // Answers the complete request and starts sending the reply.
  void Process() {
    if (closed_) return;
    if (shared_->stopped) return Close();
    try {
      shared_->processor.process(body_, peer_);
    } catch (...) {
      // Whatever is left in the body was never enciphered: nothing is sent.
      return Close();
    }
    ReleasePending();
    if (body_.Size() > kMaxFrameBody) return Close();
    const auto n = static_cast<std::uint32_t>(body_.Size());
    head_ = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    total_ = 4 + std::uint64_t{n};
    written_ = 0;
    writing_ = true;
    shared_->unsentBytes += total_;
    ArmTimer();
    WriteMore();
  }

 private:
  // Every (re)arming starts a new generation: a completion of an earlier
  // timer that was already queued when the timer moved on finds its
  // generation outdated and does nothing.
  void ArmTimer() {
    const std::uint64_t generation = ++generation_;
    timer_.expires_after(shared_->limits.idleTimeout);
    std::weak_ptr<Connection> weak = shared_from_this();
    timer_.async_wait([weak, generation](const asio::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (self && self->generation_ == generation) self->Close();
    });
  }

  void DisarmTimer() {
    ++generation_;
    timer_.cancel();
  }

  void OnHead(const asio::error_code& ec) {
    if (ec || closed_) return Close();
    const std::int64_t len = static_cast<std::int32_t>(
        (std::uint32_t(head_[0]) << 24) | (std::uint32_t(head_[1]) << 16) |
        (std::uint32_t(head_[2]) << 8) | std::uint32_t(head_[3]));
    // A negative or oversized announcement is not read: the connection closes.
    if (len < 0 || len > shared_->limits.maxRequestBytes) return Close();
    expected_ = static_cast<std::size_t>(len);
    seq_ = shared_->nextSeq++;
    shared_->reading.emplace(seq_, this);
    inReading_ = true;
    ReadMore();
  }

  bool Oldest() const {
    return !shared_->reading.empty() && shared_->reading.begin()->second == this;
  }

  void ReadMore() {
    const std::size_t have = body_.Size();
    if (have == expected_) return Complete();
    std::size_t room = body_.Bytes().capacity() - have;
    if (room == 0) {
      const std::size_t capacity = body_.Bytes().capacity();
      const std::size_t wanted =
          std::min(expected_ + 16, std::max(kFirstRoom, capacity * 2));
      const std::uint64_t more = wanted - capacity;
      // Over the bound only the oldest incomplete request goes on, so that
      // one of them always completes and gives its room back.
      if (shared_->pendingBytes + more > shared_->limits.maxPendingBytes && !Oldest()) {
        parked_ = true;
        DisarmTimer();
        shared_->parked.push_back(shared_from_this());
        return;
      }
      try {
        body_.Reserve(wanted);
      } catch (const std::bad_alloc&) {
        return Close();
      }
      const std::size_t now = body_.Bytes().capacity();
      shared_->pendingBytes += now - held_;
      held_ = now;
      room = now - have;
    }
    const std::size_t step = std::min(expected_ - have, room);
    body_.Resize(have + step);
    auto self = shared_from_this();
    // Whatever has arrived: every arrival restarts the idle timer, so a slow
    // but steady sender is never cut off, a silent one always is.
    socket_.async_read_some(asio::buffer(body_.Data() + have, step),
                            [self, have](const asio::error_code& ec, std::size_t n) {
                              if (ec || self->closed_) return self->Close();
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

  void Complete() {
    DisarmTimer();
    LeaveReading();
    shared_->ready.push_back(shared_from_this());
    shared_->ScheduleDrain();
  }

  // Hands the rest of the frame to the socket a chunk at a time; each
  // completion, however small, counts as progress.
  void WriteMore() {
    if (written_ == total_) return Close();
    std::array<asio::const_buffer, 2> bufs{};
    std::size_t budget = kWriteChunk;
    std::size_t bodyDone = 0;
    if (written_ < 4) {
      const auto headLeft = static_cast<std::size_t>(4 - written_);
      bufs[0] = asio::buffer(head_.data() + written_, headLeft);
      budget -= headLeft;
    } else {
      bodyDone = static_cast<std::size_t>(written_ - 4);
    }
    const std::size_t bodyLeft = body_.Size() - bodyDone;
    if (bodyLeft > 0) bufs[1] = asio::buffer(body_.Data() + bodyDone, std::min(bodyLeft, budget));
    auto self = shared_from_this();
    socket_.async_write_some(bufs, [self](const asio::error_code& ec, std::size_t n) {
      if (ec || self->closed_) return self->Close();
      self->written_ += n;
      self->shared_->unsentBytes -= n;
      self->shared_->ScheduleDrain();
      self->ArmTimer();
      self->WriteMore();
    });
  }

  void LeaveReading() {
    if (!inReading_) return;
    inReading_ = false;
    shared_->reading.erase(seq_);
    // The oldest may have changed: a parked request may now be the one to go on.
    shared_->ScheduleWake();
  }

  void ReleasePending() {
    if (held_ == 0) return;
    shared_->pendingBytes -= held_;
    held_ = 0;
    shared_->ScheduleWake();
  }

  void Release() {
    LeaveReading();
    ReleasePending();
    if (writing_) {
      shared_->unsentBytes -= total_ - written_;
      writing_ = false;
      shared_->ScheduleDrain();
    }
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
  std::array<std::uint8_t, 4> head_{};
  std::size_t expected_ = 0;
  std::size_t deciphered_ = 0;
  std::size_t held_ = 0;  // body room counted in the pending bytes
  std::uint64_t seq_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t total_ = 0, written_ = 0;
  bool inReading_ = false, parked_ = false, writing_ = false, closed_ = false;
  std::string peer_;  // the sender's address, dotted
  ByteStream body_;
};

void TMyServer::Shared::ScheduleWake() {
  if (wakePosted || stopped) return;
  wakePosted = true;
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    self->wakePosted = false;
    std::vector<std::shared_ptr<Connection>> waiting;
    waiting.swap(self->parked);
    for (auto& c : waiting) c->Resume();
  });
}

void TMyServer::Shared::ScheduleDrain() {
  if (drainPosted || ready.empty()) return;
  drainPosted = true;
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    self->drainPosted = false;
    // One request at a time, in order; a reply larger than the bound may
    // still go out alone, so that nothing waits for ever.
    while (!self->ready.empty() &&
           (self->unsentBytes == 0 || self->unsentBytes < self->limits.maxUnsentBytes)) {
      auto next = std::move(self->ready.front());
      self->ready.pop_front();
      next->Process();
    }
  });
}

void TMyServer::Shared::AcceptLoop() {
  acceptor.async_accept([self = shared_from_this()](const asio::error_code& ec, tcp::socket socket) {
    if (self->stopped || !self->acceptor.is_open()) return;
    if (ec) {
      if (OutOfDescriptors(ec)) {
        // Accepting again at once would fail again at once: the loop would
        // spin until a descriptor is free.
        self->backoff.expires_after(kAcceptBackoff);
        self->backoff.async_wait([self](const asio::error_code& waited) {
          if (!waited) self->AcceptLoop();
        });
        return;
      }
    } else if (self->open.size() >= self->limits.maxConnections) {
      asio::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Connection>(std::move(socket), self)->Begin();
    }
    self->AcceptLoop();
  });
}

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
  shared_->AcceptLoop();
  return true;
}

void TMyServer::Stop() {
  if (!shared_ || shared_->stopped) return;
  shared_->stopped = true;
  active_ = false;
  asio::error_code ignored;
  shared_->acceptor.close(ignored);
  shared_->backoff.cancel();
  shared_->ready.clear();
  shared_->parked.clear();
  std::vector<Connection*> open(shared_->open.begin(), shared_->open.end());
  for (Connection* c : open) c->Close();
}

std::size_t TMyServer::OpenConnections() const { return shared_->open.size(); }
std::uint64_t TMyServer::PendingBytes() const { return shared_->pendingBytes; }
std::uint64_t TMyServer::UnsentBytes() const { return shared_->unsentBytes; }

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
