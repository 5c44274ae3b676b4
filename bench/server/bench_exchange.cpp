// Whole-process load runs of the server, driven by bench/server/run.sh:
//   bench_exchange echo-server PORT          a bare loopback baseline: one
//                                            length-framed echo per connection
//   bench_exchange load echo|info HOST PORT CLIENTS SECONDS
//   bench_exchange idle HOST PORT COUNT SECONDS   holds idle connections open
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/lexora-client/ExchangeClient.h"

using asio::ip::tcp;
using namespace nxr;

namespace {

// One connection of the baseline server. It reads a 4-byte big-endian length, then that many
// bytes, writes the header and body back in one gathered write, and shuts the socket down. Each
// handler captures the shared pointer, so the session lives until its last handler has run. On any
// read error it stops without replying.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(tcp::socket s) : s_(std::move(s)) {}
  void Start() {
    auto self = shared_from_this();
    asio::async_read(s_, asio::buffer(head_), [self](auto ec, std::size_t) {
      if (ec) return;
      std::uint32_t n = (std::uint32_t(self->head_[0]) << 24) | (std::uint32_t(self->head_[1]) << 16) |
                        (std::uint32_t(self->head_[2]) << 8) | self->head_[3];
      // A length above 64 MiB ends the session with no reply.
      if (n > (64u << 20)) return;
      self->body_.resize(n);
      asio::async_read(self->s_, asio::buffer(self->body_), [self](auto ec2, std::size_t) {
        if (ec2) return;
        std::array<asio::const_buffer, 2> out = {asio::buffer(self->head_), asio::buffer(self->body_)};
        // The write result is ignored; the socket is shut down either way.
        asio::async_write(self->s_, out, [self](auto, std::size_t) {
          asio::error_code ignored;
          self->s_.shutdown(tcp::socket::shutdown_both, ignored);
        });
      });
    });
  }

 private:
  tcp::socket s_;
  std::array<std::uint8_t, 4> head_{};
  std::vector<std::uint8_t> body_;
};

// The accept is re-armed after every completion, error or not, so the server keeps accepting. The
// acceptor must outlive io.run().
void Accept(tcp::acceptor& a) {
  a.async_accept([&a](auto ec, tcp::socket s) {
    if (!ec) {
      // Turns off Nagle's delay so that small echo replies go out at once.
      s.set_option(tcp::no_delay(true));
      std::make_shared<EchoSession>(std::move(s))->Start();
    }
    Accept(a);
  });
}

int EchoServer(int port) {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  Accept(a);
  std::printf("echo server on %d\n", port);
  std::fflush(stdout);
  io.run();
  return 0;
}

// Runs one thread per client, each with its own ExchangeClient, calling until stop is set. It
// prints the exchanges done per second over the measured time. A wrong-size echo, a wrong status
// or an exception counts as failed, and any failure makes the exit code 1.
int Load(const std::string& mode, const std::string& host, int port, int clients, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      client::ClientOptions o;
      o.host = host;
      o.port = static_cast<std::uint16_t>(port);
      client::ExchangeClient c(o);
      ByteStream p;
      // The info request body is a single zero 32-bit integer, built once and reused for every
      // command-139 call.
      p.WriteI32(0);
      const std::string echoBody(16, 'e');
      while (!stop.load(std::memory_order_relaxed)) {
        try {
          if (mode == "echo") {
            if (c.CallRaw(echoBody).size() != echoBody.size()) ++failed;
          } else {
            if (c.Call(139, p).status != 139) ++failed;
          }
          ++done;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  // Timing starts after all threads have been launched. The elapsed time also covers the joins.
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.1f\n", done.load() / el);
  if (failed) std::fprintf(stderr, "%ld failed exchanges\n", failed.load());
  return failed ? 1 : 0;
}

// Opens the given number of blocking connections and holds them for the given time. They close
// when the vector is destroyed on return, and a failed connect throws to main.
int Idle(const std::string& host, int port, int count, double seconds) {
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < count; ++i) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)));
    sockets.push_back(std::move(s));
  }
  std::printf("holding %d idle connections\n", count);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each command needs its exact argument count; anything else falls through to the usage line and
  // exit code 2.
  std::string cmd = argc > 1 ? argv[1] : "";
  try {
    if (cmd == "echo-server" && argc == 3) return EchoServer(std::atoi(argv[2]));
    if (cmd == "load" && argc == 7)
      return Load(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atof(argv[6]));
    if (cmd == "idle" && argc == 6) return Idle(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_exchange: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: bench_exchange echo-server PORT | load echo|info HOST PORT CLIENTS SECONDS | idle HOST PORT COUNT SECONDS\n");
  return 2;
}
