#pragma once
// The exchange protocol: a request body (enciphered under the fixed key)
// comes in, the reply body (session layer, then fixed layer) goes out in the
// same stream. Owns the two cipher layers and the command table; borrows the
// configuration and the server state from the host.
//
// Not thread-safe: the transport calls ProcessRequest from its serial
// executor only, one request at a time.
#include <string>

#include "common/ByteStream.h"
#include "server/core/Exchange.h"
#include "server/core/ServerConfiguration.h"
#include "server/core/ServerState.h"
#include "server/core/TStreamC.h"
#include "server/core/TStreamI.h"

namespace nxr::server {

constexpr std::size_t kConnectBlockSize = 14336;

class ExchangeProtocol {
 public:
  ExchangeProtocol(ServerConfiguration& config, ServerState& state);

  // Deciphers the body, answers it and leaves the enciphered reply in it.
  // Never throws. An empty body stays empty. peer: the sender's address, as
  // the accepted connection gives it (empty when unknown).
  void ProcessRequest(ByteStream& body, const std::string& peer = {});

  // The same in two steps, so that the transport can take the request layer
  // off while the body is still arriving: DecipherBlocks on each run of whole
  // blocks (safe on any thread once keyed), then ProcessDeciphered on the
  // complete body, from the serial executor.
  void DecipherBlocks(std::uint8_t* data, std::size_t nBlocks) const {
    outer_.DecodeBlocks(data, nBlocks);
  }
  void ProcessDeciphered(ByteStream& body, const std::string& peer = {});

  // The two dispatchers; the body is deciphered and positioned at its start.
  // Serving, a command's handler answers it; holding, only a command whose
  // row says kAnswersWhileHolding is answered by its handler, every other
  // request gets the holding reply. A code without a handler gets the error
  // reply. A head cut short or with a wrong magic throws StreamError
  // (ProcessDeciphered answers those with the error reply before this).
  void ServeCommand(ByteStream& body, const std::string& peer = {});
  void HoldCommand(ByteStream& body, const std::string& peer = {});

  // The stores plug their commands in here; the commands of the families
  // Session and Info (128, 134 and 139) are built in. 134 sets the database
  // location that every client is then told: it is refused (the error reply,
  // and a log line naming the sender) for a sender that [Security]
  // AllowSetDatabaseFrom does not list, for a location with a control
  // character (bytes 00..1F, 7F), and while the settings file is refused;
  // every change is logged with the sender and the old and new value.
  CommandTable& Commands() { return commands_; }

  // The fixed block that the reply to an accepted session carries.
  static const std::string& ConnectBlock();

 private:
  struct Head {
    std::uint16_t magic = 0;
    std::uint8_t command = 0;
    std::string session = kDefaultSession;
    bool complete = false;
  };
  static Head ReadHead(ByteStream& body);
  void Dispatch(ByteStream& body, bool serving, const std::string& peer);
  void ErrorReply(ByteStream& body, std::uint16_t magic, const std::string& session);
  void Encipher(ByteStream& body, const std::string& session);
  void ServerInfo(Exchange& ex);
  void OpenSession(Exchange& ex);
  void SetDatabaseLocation(Exchange& ex);

  ServerConfiguration& config_;
  ServerState& state_;
  TStreamI outer_;
  TStreamC inner_;
  CommandTable commands_;
};

}  // namespace nxr::server
