#pragma once
// The client side of the exchange: builds a request (head, payload), enciphers
// it under the fixed key, sends one frame, reads one frame and takes both
// layers off the reply. One connection per exchange, as the server expects.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ByteStream.h"
#include "server/core/CommandRows.h"
#include "server/core/TStreamI.h"

namespace nxr::client {

struct ClientError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ClientOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 31560;
  std::string fixedKey;         // 16 bytes; empty: the built-in default
  std::string session = "lexora-client";  // wire text
  std::chrono::milliseconds timeout{30000};
};

struct Reply {
  std::uint16_t magic = 0;
  std::uint8_t status = 0;
  std::string session;      // empty for replies that carry none
  ByteStream body;          // deciphered, positioned after the head
  std::size_t wireBytes = 0;
};

class ExchangeClient {
 public:
  explicit ExchangeClient(ClientOptions options);

  // One exchange. replyHasSession false: the reply may end after its status
  // byte, as the success reply of a command whose row says so does (the
  // store-file command). Throws ClientError when the server cannot be reached,
  // closes early or sends something that is no reply.
  Reply Call(std::uint8_t command, const ByteStream& payload, bool replyHasSession = true);
  // The same for a command of the rows, whose row tells how its reply ends.
  Reply Call(server::Command command, const ByteStream& payload);

  // A raw exchange of an already enciphered body; returns the raw reply body.
  std::string CallRaw(const std::string& body);


  const ClientOptions& Options() const { return options_; }

 private:
  struct TransferHooks {
    // Called on each piece of the request body just before it is sent.
    std::function<void(std::uint8_t* data, std::size_t n)> beforeSend;
    // Called as reply bytes [from, to) of total have arrived at data.
    std::function<void(std::uint8_t* data, std::size_t from, std::size_t to, std::size_t total)> arrived;
  };
  std::vector<std::uint8_t> Transfer(std::uint8_t* data, std::size_t size, const TransferHooks& hooks);

  ClientOptions options_;
  server::TStreamI outer_;  // keyed once with the fixed key
};

// Length-prefixed exchange strings.
void PutString(ByteStream& s, const std::string& text);
std::string GetString(ByteStream& s);

}  // namespace nxr::client
