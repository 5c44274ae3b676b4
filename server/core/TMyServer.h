#pragma once
// The TCP listener. Every connection carries one exchange: a frame (4-byte
// big-endian length, then the body) in, a frame out, then the server closes.
//
// Everything runs on one asio io_context, driven by one thread: accepting and
// reading are asynchronous, so an idle or slow client costs no thread and
// delays nobody, and a request is processed the moment its last byte has
// arrived, on that same thread. Requests are therefore processed strictly one
// at a time, in the order in which they were completely received, and never
// alongside a timer callback posted to the same context.
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/ByteStream.h"

namespace nxr::server {

struct TransportLimits {
  std::uint32_t maxRequestBytes = 64u << 20;  // larger or negative lengths close the connection
  std::chrono::milliseconds idleTimeout{30000};  // no byte for this long: the connection closes
  std::uint32_t maxConnections = 4096;  // beyond it new connections are closed at once
};

// What the transport does with a request: Decipher takes the request layer
// off runs of whole 8-byte blocks as they arrive (it touches no shared state);
// Process answers the complete, deciphered body in place, serially.
struct RequestProcessor {
  std::function<void(std::uint8_t* data, std::size_t nBlocks)> decipher;
  std::function<void(ByteStream& body)> process;
};

class TMyServer {
 public:
  TMyServer(asio::io_context& io, std::string hostText, std::uint16_t port,
            RequestProcessor processor, TransportLimits limits = {},
            std::string bindAddress = {});
  ~TMyServer();
  TMyServer(const TMyServer&) = delete;
  TMyServer& operator=(const TMyServer&) = delete;

  // Binds and listens; false when the port is taken or cannot be bound.
  // Call from the io thread or before the io thread runs.
  bool Start();
  bool Active() const { return active_; }
  std::uint16_t Port() const { return port_; }
  const std::string& HostText() const { return hostText_; }
  // Stops listening and closes every open connection. Io thread only.
  void Stop();
  std::size_t OpenConnections() const;

 private:
  class Connection;
  struct Shared;
  void Accept();

  asio::io_context& io_;
  std::string hostText_;
  std::uint16_t port_;
  std::string bindAddress_;
  bool active_ = false;
  std::shared_ptr<Shared> shared_;
};

// Tries ports from firstPort up to 64999 and returns the first server that
// listens; null when none could (then port is 0).
std::unique_ptr<TMyServer> OpenListener(asio::io_context& io, const std::string& hostText,
                                        std::uint16_t firstPort, RequestProcessor processor,
                                        TransportLimits limits, const std::string& bindAddress,
                                        std::uint16_t& port);

}  // namespace nxr::server
