#pragma once
// One request being answered, and the table of commands that answer requests.
// The commands themselves, their codes and flags, are the rows of CommandRows.h.
//
// A handler finds the body positioned just after the request head (magic,
// command code, session string). It reads its whole payload first, does its
// work, then calls BeginReply, which empties the body and writes the reply
// head, and writes its reply payload into Body(). Any exception a handler
// throws turns the reply into the error reply (status 96); the handler need
// not undo what it wrote. Handlers run one at a time, on the server's serial
// executor.
#include <cstdint>
#include <functional>
#include <string>

#include "common/ByteStream.h"
#include "server/core/CommandRows.h"

namespace nxr::server {

constexpr std::uint16_t kRequestMagic = 0x55AA;
inline constexpr const char* kDefaultSession = "K4T7";

// The key of a reply's inner cipher layer: the session string up to its first
// zero byte, or the default session string when that leaves no key bytes, so
// that no reply is ever keyed by what an earlier exchange left behind.
inline std::string InnerSessionKey(const std::string& session) {
  std::string key = session.substr(0, session.find('\0'));
  return key.empty() ? std::string(kDefaultSession) : key;
}

class Exchange {
 public:
  Exchange(ByteStream& body, std::uint16_t magic, std::uint8_t command, std::string session,
           std::string peer = {})
      : body_(body), magic_(magic), command_(command), session_(std::move(session)), peer_(std::move(peer)) {}

  ByteStream& Body() { return body_; }
  std::uint16_t Magic() const { return magic_; }
  std::uint8_t Command() const { return command_; }
  const std::string& Session() const { return session_; }
  // The sender's IPv4 address, dotted, as the accepted connection gives it;
  // empty when the request did not come over a connection.
  const std::string& Peer() const { return peer_; }

  // Empties the body and writes magic, status and, unless withSession is
  // false, the session string. The body is then the reply, positioned at its end.
  void BeginReply(std::uint8_t status, bool withSession = true);
  // The success reply of a command: its own code as status, and the session
  // string unless its row says the reply has none.
  void BeginReply(server::Command answered);

 private:
  ByteStream& body_;
  std::uint16_t magic_;
  std::uint8_t command_;
  std::string session_;
  std::string peer_;
};

using CommandHandler = std::function<void(Exchange&)>;

// Command code -> handler, registered against the command's row; a command
// registered again gets the new handler. The dispatcher decides from the row
// whether a handler is asked at all (see ExchangeProtocol); a code without a
// handler then gets the error reply.
class CommandTable {
 public:
  void Register(Command command, CommandHandler handler);
  // nullptr for a code without a handler.
  const CommandHandler* Find(std::uint8_t code) const;

 private:
  CommandHandler handlers_[256];
};

}  // namespace nxr::server
