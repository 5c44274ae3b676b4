#include "ExchangeClient.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <array>

#include "server/core/ExchangeSettings.h"
#include "server/core/ExchangeString.h"
#include "server/core/TStreamC.h"
#include "server/core/TStreamI.h"

namespace nxr::client {

using asio::ip::tcp;

void PutString(ByteStream& s, const std::string& text) { server::WriteString(s, text); }
std::string GetString(ByteStream& s) { return server::ReadString(s); }

ExchangeClient::ExchangeClient(ClientOptions options) : options_(std::move(options)) {
  if (options_.fixedKey.empty()) options_.fixedKey = server::DefaultFixedKey();
  outer_.SetKey(options_.fixedKey);
}

std::string ExchangeClient::CallRaw(const std::string& body) {
  std::vector<std::uint8_t> reply =
      Transfer(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  return std::string(reply.begin(), reply.end());
}

std::vector<std::uint8_t> ExchangeClient::Transfer(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  tcp::socket socket(io);
  std::vector<std::uint8_t> reply;
  asio::error_code failure;
  const char* stage = "connect to";

  tcp::resolver resolver(io);
  std::array<std::uint8_t, 4> head{};
  const std::uint32_t n = static_cast<std::uint32_t>(size);
  std::array<std::uint8_t, 4> outHead = {static_cast<std::uint8_t>(n >> 24),
                                         static_cast<std::uint8_t>(n >> 16),
                                         static_cast<std::uint8_t>(n >> 8),
                                         static_cast<std::uint8_t>(n)};
  bool done = false;
  resolver.async_resolve(
      options_.host, std::to_string(options_.port),
      [&](const asio::error_code& ec, tcp::resolver::results_type results) {
        if (ec) return void(failure = ec);
        asio::async_connect(socket, results, [&](const asio::error_code& ec2, const tcp::endpoint&) {
          if (ec2) return void(failure = ec2);
          socket.set_option(tcp::no_delay(true));
          stage = "send to";
          std::array<asio::const_buffer, 2> frame = {asio::buffer(outHead), asio::buffer(data, size)};
          asio::async_write(socket, frame, [&](const asio::error_code& ec3, std::size_t) {
            if (ec3) return void(failure = ec3);
            stage = "read the reply of";
            asio::async_read(socket, asio::buffer(head), [&](const asio::error_code& ec4, std::size_t) {
              if (ec4) return void(failure = ec4);
              const std::uint32_t len = (std::uint32_t(head[0]) << 24) |
                                        (std::uint32_t(head[1]) << 16) |
                                        (std::uint32_t(head[2]) << 8) | head[3];
              if (len > (1u << 30)) return void(failure = asio::error::message_size);
              // Room for the client's own use of the reply in place.
              reply.reserve(len + 16);
              reply.resize(len);
              asio::async_read(socket, asio::buffer(reply), [&](const asio::error_code& ec5, std::size_t) {
                if (ec5) return void(failure = ec5);
                done = true;
              });
            });
          });
        });
      });
  io.run_for(options_.timeout);
  if (!done) {
    std::string why = failure ? failure.message() : "timed out";
    throw ClientError(std::string("cannot ") + stage + " " + options_.host + ":" +
                      std::to_string(options_.port) + ": " + why);
  }
  return reply;
}

std::string ExchangeClient::Decipher(std::string reply) const {
  ByteStream s(std::vector<std::uint8_t>(reply.begin(), reply.end()));
  DecipherInPlace(s);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

void ExchangeClient::DecipherInPlace(ByteStream& s) const {
  outer_.Decode(s);
  // The inner layer's output is whole blocks, so the outer layer added one
  // block of zeros that carries nothing.
  if (s.Size() >= 8) s.Resize(s.Size() - 8);
  server::TStreamC inner;
  std::string key = options_.session.substr(0, options_.session.find('\0'));
  inner.SetKey(key.empty() ? std::string("K4T7") : key);
  inner.Decode(s);
  s.Seek(0);
}

Reply ExchangeClient::Call(std::uint8_t command, const ByteStream& payload, bool replyHasSession) {
  ByteStream req;
  req.Reserve(payload.Size() + options_.session.size() + 24);
  req.WriteU16(0x55AA);
  req.WriteU8(command);
  server::WriteString(req, options_.session);
  req.Write(payload.Data(), payload.Size());
  outer_.Encode(req);

  Reply r;
  r.body = ByteStream(Transfer(req.Data(), req.Size()));
  r.wireBytes = r.body.Size();
  if (r.wireBytes == 0 || r.wireBytes % 8 != 0)
    throw ClientError("the server sent no valid reply (" + std::to_string(r.wireBytes) + " bytes)");
  DecipherInPlace(r.body);
  try {
    r.magic = r.body.ReadU16();
    r.status = r.body.ReadU8();
    if (replyHasSession || r.status != 146) r.session = server::ReadString(r.body);
  } catch (const StreamError&) {
    throw ClientError("the reply is too short to hold its head");
  }
  if (r.magic != 0x55AA)
    throw ClientError("the reply cannot be read: wrong key or session (magic " +
                      std::to_string(r.magic) + ")");
  return r;
}

}  // namespace nxr::client
