// The listener with a processor of the test's own, over real loopback sockets.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/core/TMyServer.h"

using namespace nxr;
using namespace nxr::server;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A listener on its own io thread, on a port the system picks among those tried.
class Listener {
 public:
  Listener(TransportLimits limits, std::function<void(ByteStream&)> process)
      : Listener(limits, RequestProcessor{nullptr, [process](ByteStream& body, const std::string&) { process(body); }}) {}
  Listener(TransportLimits limits, RequestProcessor processor) {
    std::uint16_t port = 0;
    for (std::uint16_t first : {std::uint16_t(41000), std::uint16_t(47000), std::uint16_t(53000)}) {
      server_ = OpenListener(io_, "127.0.0.1", first, processor, limits, "127.0.0.1", port);
      if (server_) break;
    }
    if (!server_) throw std::runtime_error("no port");
    port_ = port;
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listener() {
    asio::post(io_, [this] { server_->Stop(); });
    io_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }
  // Figures of the server, read on its own thread.
  std::uint64_t Pending() { return OnIoThread([this] { return server_->PendingBytes(); }); }
  std::uint64_t Unsent() { return OnIoThread([this] { return server_->UnsentBytes(); }); }

 private:
  template <typename F>
  std::uint64_t OnIoThread(F f) {
    std::packaged_task<std::uint64_t()> task(f);
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  asio::io_context io_;
  std::unique_ptr<TMyServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Client {
  asio::io_context io;
  tcp::socket socket{io};
  explicit Client(std::uint16_t port, int receiveBuffer = 0, const char* from = nullptr) {
    socket.open(tcp::v4());
    if (receiveBuffer) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    if (from) socket.bind(tcp::endpoint(asio::ip::make_address_v4(from), 0));
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  void SendHead(std::int32_t length) {
    const auto n = static_cast<std::uint32_t>(length);
    std::uint8_t head[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    asio::write(socket, asio::buffer(head));
  }
  void SendFrame(const std::vector<std::uint8_t>& body) {
    SendHead(static_cast<std::int32_t>(body.size()));
    asio::write(socket, asio::buffer(body));
  }
  // The reply frame's body; throws when the connection ends before it is whole.
  std::vector<std::uint8_t> ReadReply(std::chrono::milliseconds pause = 0ms, std::size_t step = 0) {
    std::uint8_t head[4];
    asio::read(socket, asio::buffer(head));
    const std::size_t n = (std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) |
                          (std::size_t(head[2]) << 8) | head[3];
    std::vector<std::uint8_t> body(n);
    std::size_t have = 0;
    while (have < n) {
      const std::size_t want = step ? std::min(step, n - have) : n - have;
      asio::error_code rec;
      have += asio::read(socket, asio::buffer(body.data() + have, want), rec);
      if (rec) throw std::runtime_error("reply ended after " + std::to_string(have) + " of " + std::to_string(n) + " bytes: " + rec.message());
      if (pause.count()) std::this_thread::sleep_for(pause);
    }
    return body;
  }
  // One request and its reply on the client's own io_context, given up after
  // `limit`: empty when no whole reply came in time.
  std::vector<std::uint8_t> RoundTrip(const std::vector<std::uint8_t>& body, std::chrono::seconds limit) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> out = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    out.insert(out.end(), body.begin(), body.end());
    std::uint8_t head[4];
    std::vector<std::uint8_t> reply;
    bool whole = false;
    asio::async_write(socket, asio::buffer(out), [&](const asio::error_code& ec, std::size_t) {
      if (ec) return;
      asio::async_read(socket, asio::buffer(head), [&](const asio::error_code& ec2, std::size_t) {
        if (ec2) return;
        reply.resize((std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) | (std::size_t(head[2]) << 8) | head[3]);
        asio::async_read(socket, asio::buffer(reply), [&](const asio::error_code& ec3, std::size_t) { whole = !ec3; });
      });
    });
    io.restart();
    io.run_for(limit);
    if (!whole) {
      asio::error_code ignored;
      socket.close(ignored);
      io.restart();
      io.run_for(std::chrono::seconds(1));
      return {};
    }
    return reply;
  }
  bool ClosedWithoutReply() {
    std::uint8_t b;
    asio::error_code ec;
    socket.read_some(asio::buffer(&b, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));
  return v;
}

}  // namespace

TEST(Transport, ReplyStillDrainingIsNotCutByTheIdleTimer) {
  TransportLimits limits;
  limits.idleTimeout = 500ms;
  const auto reply = Pattern(8u << 20);
  Listener server(limits, [&](ByteStream& body) { body = ByteStream(reply); });
  Client c(server.Port(), 64 * 1024);
  c.SendFrame({1, 2, 3, 4, 5, 6, 7, 8});
  // About 5 MB/s: the reply takes several idle times to drain, but bytes
  // move all the time.
  EXPECT_EQ(c.ReadReply(50ms, 256 * 1024), reply);
}

// The processor learns who sent the request from the accepted socket: here
// the loopback address the client connected from. The exchange is bounded in
// time, so a reply that never comes fails the case instead of hanging it.
TEST(Transport, ProcessorIsToldTheSendersAddress) {
#ifdef _WIN32
  // Under wine a client bound to a second loopback address was seen to get
  // no answer on some machines; the address still comes from the accepted
  // socket, which the first row shows.
  const char* const senders[] = {"127.0.0.1"};
#else
  const char* const senders[] = {"127.0.0.1", "127.0.0.2"};
#endif
  for (const char* from : senders) {
    SCOPED_TRACE(from);
    std::promise<std::string> peer;
    auto told = peer.get_future();
    Listener server({}, RequestProcessor{nullptr, [&peer](ByteStream& body, const std::string& sender) {
                                           peer.set_value(sender);
                                           body = ByteStream(std::vector<std::uint8_t>{1});
                                         }});
    Client c(server.Port(), 0, from);
    EXPECT_EQ(c.RoundTrip({9}, 20s), std::vector<std::uint8_t>{1});
    ASSERT_EQ(told.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(told.get(), from);
  }
}

TEST(Transport, ProcessorFailureClosesWithoutSendingTheBody) {
  Listener server({}, [](ByteStream& body) {
    body.Write("plain text");
    throw std::bad_alloc();
  });
  Client c(server.Port());
  c.SendFrame(Pattern(64));
  EXPECT_TRUE(c.ClosedWithoutReply());
}

TEST(Transport, AnnouncedBodiesHoldOnlyWhatArrives) {
  TransportLimits limits;
  limits.idleTimeout = 10s;
  Listener server(limits, [](ByteStream& body) {
    body = ByteStream(std::vector<std::uint8_t>(body.Bytes()));
  });
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<Client>(server.Port()));
    idle.back()->SendHead(64 << 20);
  }
  // A real request is answered at once while they wait for bytes that never come.
  Client c(server.Port());
  const auto body = Pattern(3u << 20);
  c.SendFrame(body);
  EXPECT_EQ(c.ReadReply(), body);
  EXPECT_LE(server.Pending(), 50u * 16 * 1024 + 50 * 16);
}

TEST(Transport, OverThePendingBoundTheOldestGoesOnAndAllAreAnswered) {
  TransportLimits limits;
  limits.idleTimeout = 10s;
  limits.maxPendingBytes = 1u << 20;
  constexpr std::size_t kBody = 2u << 20;
  Listener server(limits, [](ByteStream& body) {
    body = ByteStream(std::vector<std::uint8_t>{std::uint8_t(body.Size() >> 20)});
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(server.Port()));
    clients.back()->SendHead(static_cast<std::int32_t>(kBody));
  }
  const auto body = Pattern(kBody);
  std::vector<std::thread> senders;
  for (auto& c : clients)
    senders.emplace_back([&c, &body] { asio::write(c->socket, asio::buffer(body)); });
  std::uint64_t most = 0;
  std::vector<std::vector<std::uint8_t>> replies;
  for (auto& c : clients) {
    most = std::max(most, server.Pending());
    try {
      replies.push_back(c->ReadReply());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  for (auto& t : senders) t.join();
  for (auto& r : replies) EXPECT_EQ(r, std::vector<std::uint8_t>{2});
  // The bound, plus what the oldest may take beyond it.
  EXPECT_LE(most, limits.maxPendingBytes + kBody + 16);
}

TEST(Transport, NextRequestWaitsWhileUnsentRepliesExceedTheBound) {
  TransportLimits limits;
  limits.idleTimeout = 10s;
  limits.maxUnsentBytes = 1u << 20;
  const auto big = Pattern(8u << 20);
  std::mutex mu;
  std::vector<std::uint8_t> order;
  Listener server(limits, [&](ByteStream& body) {
    const std::uint8_t who = body.Data()[0];
    {
      std::lock_guard lock(mu);
      order.push_back(who);
    }
    body = who == 1 ? ByteStream(big) : ByteStream(std::vector<std::uint8_t>{who});
  });
  Client slow(server.Port(), 64 * 1024);
  slow.SendFrame({1});
  while (server.Unsent() == 0) std::this_thread::sleep_for(1ms);
  Client next(server.Port());
  next.SendFrame({2});
  // The second request is complete, yet it is not processed while the first
  // reply, larger than the bound, has not drained.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, std::vector<std::uint8_t>{1});
  }
  EXPECT_EQ(slow.ReadReply(), big);
  EXPECT_EQ(next.ReadReply(), std::vector<std::uint8_t>{2});
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{1, 2}));
}
