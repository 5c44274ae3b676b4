#pragma once
// The TCP listener. Every connection carries one exchange: a frame (4-byte
// big-endian length, then the body) in, a frame out, then the server closes.
//
// Everything runs on one asio io_context, driven by one thread: accepting,
// reading and writing are asynchronous, so an idle or slow client costs no
// thread and delays nobody. Requests are processed strictly one at a time, on
// that thread, in the order in which they were completely received, and never
// alongside a timer callback posted to the same context.
//
// Memory is bounded by the bytes that really arrive, never by what a frame
// announces: a body grows with its data; while the bodies of incomplete
// requests together hold more than maxPendingBytes, only the oldest of them
// goes on reading (so the server always makes progress) and the others wait.
// A complete request is processed as soon as the one before it has been
// processed and its reply handed to the connection, unless the replies still
// being sent hold more than maxUnsentBytes: then it waits until they drain.
// A slow reader therefore delays nobody but itself, and only while its reply
// is larger than that bound.
//
// The idle time-out closes a connection on which nothing moves, in either
// direction, for that long; every byte read or written restarts it.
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
  std::chrono::milliseconds idleTimeout{30000};  // nothing moves for this long: the connection closes
  std::uint32_t maxConnections = 4096;  // beyond it new connections are closed at once
  std::uint64_t maxPendingBytes = 256u << 20;  // body bytes held by incomplete requests together
  std::uint64_t maxUnsentBytes = 256u << 20;   // reply bytes not yet sent, together
};

// What the transport does with a request: Decipher takes the request layer
// off runs of whole 8-byte blocks as they arrive (it touches no shared state);
// Process answers the complete, deciphered body in place, serially, told the
// sender's address (dotted IPv4, from the accepted socket; empty when the
// system could not tell it). A Process that throws leaves nothing fit to
// send: the connection closes unanswered.
struct RequestProcessor {
  std::function<void(std::uint8_t* data, std::size_t nBlocks)> decipher;
  std::function<void(ByteStream& body, const std::string& peer)> process;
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
  // Body bytes held by incomplete requests, and reply bytes not yet sent. Io thread only.
  std::uint64_t PendingBytes() const;
  std::uint64_t UnsentBytes() const;

 private:
  class Connection;
  struct Shared;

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
