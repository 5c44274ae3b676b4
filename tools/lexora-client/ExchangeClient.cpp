/*
 * Runs one request-reply exchange per call over a fresh TCP connection. Call builds the request
 * head and payload, pads it to 8-byte blocks and hands it to Transfer with hooks: one enciphers
 * each outgoing piece under the outer key, the other takes both cipher layers off reply blocks as
 * they arrive. Transfer frames the body with a 4-byte big-endian length and chains resolve,
 * connect, write and read as asio handlers on a private io_context. CallRaw uses the same framing
 * with no hooks, so nothing is enciphered or deciphered.
 */
#include "ExchangeClient.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <array>

#include "server/core/Exchange.h"
#include "server/core/ExchangeSettings.h"
#include "server/core/ExchangeString.h"
#include "server/core/TStreamC.h"
#include "server/core/TStreamI.h"

namespace nxr::client {

using asio::ip::tcp;

void PutString(ByteStream& s, const std::string& text) { server::WriteString(s, text); }
std::string GetString(ByteStream& s) { return server::ReadString(s); }

ExchangeClient::ExchangeClient(ClientOptions options) : options_(std::move(options)) {
  // An empty key is replaced before keying. The outer cipher is keyed here once, and every Call on
  // this object reuses it.
  if (options_.fixedKey.empty()) options_.fixedKey = server::DefaultFixedKey();
  outer_.SetKey(options_.fixedKey);
}

// The body goes out framed but otherwise untouched, and the reply comes back as received, with no
// block-size or head check.
std::string ExchangeClient::CallRaw(const std::string& body) {
  std::vector<std::uint8_t> data(body.begin(), body.end());
  std::vector<std::uint8_t> reply = Transfer(data.data(), data.size(), {});
  return std::string(reply.begin(), reply.end());
}

namespace {
constexpr std::size_t kSendChunk = 256 * 1024;
}

// Every handler captures locals by reference, which holds only because io.run_for returns before
// this frame ends. A handler that meets an error records it and starts no further work. The
// io_context then runs out of work and run_for returns with done still false.
std::vector<std::uint8_t> ExchangeClient::Transfer(std::uint8_t* data, std::size_t size,
                                                   const TransferHooks& hooks) {
  asio::io_context io;
  tcp::socket socket(io);
  std::vector<std::uint8_t> reply;
  asio::error_code failure;
  const char* stage = "connect to";

  tcp::resolver resolver(io);
  std::array<std::uint8_t, 4> head{};
  // The frame head is the body length as four big-endian bytes; a 24-byte body gives 00 00 00 18.
  const std::uint32_t n = static_cast<std::uint32_t>(size);
  std::array<std::uint8_t, 4> outHead = {static_cast<std::uint8_t>(n >> 24),
                                         static_cast<std::uint8_t>(n >> 16),
                                         static_cast<std::uint8_t>(n >> 8),
                                         static_cast<std::uint8_t>(n)};
  bool done = false;
  std::size_t sent = 0, arrived = 0;

  std::function<void()> receiveMore = [&] {
    // Completion is reached only here, once every announced byte has arrived; a zero-length reply
    // is done at once.
    if (arrived == reply.size()) return void(done = true);
    socket.async_read_some(asio::buffer(reply.data() + arrived, reply.size() - arrived),
                           [&](const asio::error_code& ec, std::size_t got) {
                             if (ec) return void(failure = ec);
                             if (hooks.arrived) hooks.arrived(reply.data(), arrived, arrived + got, reply.size());
                             arrived += got;
                             receiveMore();
                           });
  };
  auto receive = [&] {
    stage = "read the reply of";
    asio::async_read(socket, asio::buffer(head), [&](const asio::error_code& ec, std::size_t) {
      if (ec) return void(failure = ec);
      const std::uint32_t len = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                                (std::uint32_t(head[2]) << 8) | head[3];
      // Lengths above 1 << 30 are refused before resizing, so a bad head causes no huge
      // allocation.
      if (len > (1u << 30)) return void(failure = asio::error::message_size);
      reply.resize(len);
      receiveMore();
    });
  };
  // The body leaves in pieces, each prepared (enciphered) just before it is
  // sent, so that the peer works on one piece while the next is prepared.
  std::function<void()> sendMore = [&] {
    if (sent == size) return receive();
    const std::size_t step = std::min(kSendChunk, size - sent);
    // The piece is enciphered in place, so afterwards the caller's buffer holds ciphertext.
    if (hooks.beforeSend) hooks.beforeSend(data + sent, step);
    asio::async_write(socket, asio::buffer(data + sent, step), [&, step](const asio::error_code& ec, std::size_t) {
      if (ec) return void(failure = ec);
      sent += step;
      sendMore();
    });
  };
  resolver.async_resolve(
      options_.host, std::to_string(options_.port),
      [&](const asio::error_code& ec, tcp::resolver::results_type results) {
        if (ec) return void(failure = ec);
        asio::async_connect(socket, results, [&](const asio::error_code& ec2, const tcp::endpoint&) {
          if (ec2) return void(failure = ec2);
          socket.set_option(tcp::no_delay(true));
          stage = "send to";
          asio::async_write(socket, asio::buffer(outHead), [&](const asio::error_code& ec3, std::size_t) {
            if (ec3) return void(failure = ec3);
            sendMore();
          });
        });
      });
  // Returns early once no handler is pending, after success or after a recorded error; otherwise
  // it stops at the timeout.
  io.run_for(options_.timeout);
  if (!done) {
    std::string why = failure ? failure.message() : "timed out";
    throw ClientError(std::string("cannot ") + stage + " " + options_.host + ":" +
                      std::to_string(options_.port) + ": " + why);
  }
  return reply;
}

Reply ExchangeClient::Call(server::Command command, const ByteStream& payload) {
  // The row's kReplyWithoutSession flag decides whether the reply head must carry a session
  // string.
  return Call(server::Code(command), payload, !server::RowOf(command).Has(server::kReplyWithoutSession));
}

Reply ExchangeClient::Call(std::uint8_t command, const ByteStream& payload, bool replyHasSession) {
  ByteStream req;
  req.Reserve(payload.Size() + options_.session.size() + 24);
  req.WriteU16(server::kRequestMagic);
  req.WriteU8(command);
  server::WriteString(req, options_.session);
  // After the payload comes the padding below. A 13-byte request grows by 3 to 16, and a 16-byte
  // one grows by a full 8 to 24, so at least one zero byte always follows.
  req.Write(payload.Data(), payload.Size());
  // The request layer's padding: 1 to 8 zero bytes up to whole blocks.
  req.Resize(req.Size() + 8 - req.Size() % 8);

  // Both layers come off each block of the reply as it arrives; the last
  // block is the outer layer's padding and carries nothing.
  server::TStreamC inner;
  inner.SetKey(server::InnerSessionKey(options_.session));
  std::size_t decoded = 0;
  TransferHooks hooks;
  hooks.beforeSend = [this](std::uint8_t* p, std::size_t n) { outer_.EncodeBlocks(p, n / 8); };
  hooks.arrived = [&](std::uint8_t* p, std::size_t, std::size_t to, std::size_t total) {
    // Only whole 8-byte blocks are deciphered, and a partial block waits for the next read.
    // decoded marks how far both layers have been taken off.
    const std::size_t whole = to / 8 * 8;
    if (whole <= decoded) return;
    outer_.DecodeBlocks(p + decoded, (whole - decoded) / 8);
    // The inner layer stops one block short of the total. With total 40, an arrival up to 19 takes
    // both layers off bytes 0 to 15. The next arrival, up to 40, takes the outer layer off bytes
    // 16 to 39 and the inner layer off 16 to 31 only.
    const std::size_t innerEnd = std::min(whole, total >= 8 ? total - 8 : 0);
    if (innerEnd > decoded) inner.DecodeBlocks(p + decoded, (innerEnd - decoded) / 8);
    decoded = whole;
  };

  Reply r;
  r.body = ByteStream(Transfer(req.Data(), req.Size(), hooks));
  r.wireBytes = r.body.Size();
  // At least two blocks are needed: the outer padding block plus one holding the head.
  if (r.wireBytes < 16 || r.wireBytes % 8 != 0)
    throw ClientError("the server sent no valid reply (" + std::to_string(r.wireBytes) + " bytes)");
  r.body.Resize(r.wireBytes - 8);
  r.body.Seek(0);
  try {
    r.magic = r.body.ReadU16();
    r.status = r.body.ReadU8();
    // Either the caller's flag or the status itself can require a session string.
    if (replyHasSession || server::ReplyHasSession(r.status)) r.session = server::ReadString(r.body);
  } catch (const StreamError&) {
    throw ClientError("the reply is too short to hold its head");
  }
  if (r.magic != server::kRequestMagic)
    throw ClientError("the reply cannot be read: wrong key or session (magic " +
                      std::to_string(r.magic) + ")");
  return r;
}

}  // namespace nxr::client
