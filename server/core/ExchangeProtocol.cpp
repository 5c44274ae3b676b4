#include "ExchangeProtocol.h"

#include <cstdint>
#include <stdexcept>

#include "common/Cp1251.h"
#include "platform/FileSystem.h"
#include "platform/ProfileFile.h"
#include "platform/Text.h"
#include "server/core/ExchangeString.h"
#include "server/core/ServerLog.h"

namespace nxr::server {
namespace {

// Longest piece of a wire text a log line shows.
constexpr std::size_t kShownInLog = 260;

bool HasControlCharacter(const std::string& wire) {
  for (unsigned char c : wire)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// A wire text (Windows-1251) as one line of the UTF-8 log: control
// characters as \xNN, cut after kShownInLog characters.
std::string ShownInLog(const std::string& wire) {
  std::string shown;
  for (std::size_t i = 0; i < wire.size() && i < kShownInLog; ++i) {
    const unsigned char c = static_cast<unsigned char>(wire[i]);
    if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (wire.size() > kShownInLog) shown += "...";
  return Cp1251ToUtf8(shown);
}

}  // namespace

ExchangeProtocol::ExchangeProtocol(ServerConfiguration& config, ServerState& state)
    : config_(config), state_(state) {
  outer_.SetKey(config_.fixedKey);
  commands_.Register(Command::OpenSession, [this](Exchange& ex) { OpenSession(ex); });
  commands_.Register(Command::SetDatabase, [this](Exchange& ex) { SetDatabaseLocation(ex); });
  commands_.Register(Command::ServerInfo, [this](Exchange& ex) { ServerInfo(ex); });
}

const std::string& ExchangeProtocol::ConnectBlock() {
  // A fixed pseudo-random block, the same in every build and on every run.
  static const std::string block = [] {
    std::string b(kConnectBlockSize, '\0');
    std::uint32_t x = 0x4C58u;
    for (char& c : b) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 16);
    }
    return b;
  }();
  return block;
}

ExchangeProtocol::Head ExchangeProtocol::ReadHead(ByteStream& body) {
  Head h;
  body.Seek(0);
  std::uint8_t m[2] = {0, 0};
  std::size_t n = body.Size() < 2 ? body.Size() : 2;
  body.Read(m, n);
  h.magic = static_cast<std::uint16_t>(m[0] | (m[1] << 8));
  if (n < 2) return h;
  try {
    h.command = body.ReadU8();
    h.session = ReadString(body);
    h.complete = true;
  } catch (const StreamError&) {
    h.session = kDefaultSession;
  }
  return h;
}

void ExchangeProtocol::Encipher(ByteStream& body, const std::string& session) {
  inner_.SetKey(InnerSessionKey(session));
  inner_.Encode(body);
  outer_.Encode(body);
}

void ExchangeProtocol::ErrorReply(ByteStream& body, std::uint16_t magic,
                                  const std::string& session) {
  body.Clear();
  body.WriteU16(magic);
  body.WriteU8(kStatusError);
  WriteString(body, session);
  Encipher(body, session);
}

void ExchangeProtocol::ProcessRequest(ByteStream& body, const std::string& peer) {
  outer_.Decode(body);
  ProcessDeciphered(body, peer);
}

void ExchangeProtocol::ProcessDeciphered(ByteStream& body, const std::string& peer) {
  if (body.Size() == 0) return;
  Head h = ReadHead(body);
  try {
    if (!h.complete || h.magic != kRequestMagic) {
      ErrorReply(body, h.magic, h.session);
      return;
    }
    body.Seek(0);
    if (state_.serving.load())
      ServeCommand(body, peer);
    else
      HoldCommand(body, peer);
  } catch (...) {
    ErrorReply(body, h.magic, h.session);
  }
}

void ExchangeProtocol::ServeCommand(ByteStream& body, const std::string& peer) { Dispatch(body, true, peer); }

void ExchangeProtocol::HoldCommand(ByteStream& body, const std::string& peer) { Dispatch(body, false, peer); }

void ExchangeProtocol::Dispatch(ByteStream& body, bool serving, const std::string& peer) {
  Head h = ReadHead(body);
  if (!h.complete) throw StreamError("incomplete request head");
  if (h.magic != kRequestMagic) throw StreamError("wrong request magic");
  Exchange ex(body, h.magic, h.command, h.session, peer);
  // The command's row says whether its handler is asked while holding.
  const CommandRow* row = FindCommandRow(h.command);
  try {
    const CommandHandler* handler = nullptr;
    if (!serving && !(row && row->Has(kAnswersWhileHolding))) {
      // Holding: the state code tells the client why; nothing else is read.
      ex.BeginReply(state_.stateCode.load());
      WriteString(body, state_.serverTag);
      body.WriteI32(state_.siteNumber);
    } else if ((handler = commands_.Find(h.command))) {
      (*handler)(ex);
    } else {
      ErrorReply(body, h.magic, h.session);
      return;
    }
  } catch (...) {
    ErrorReply(body, h.magic, h.session);
    return;
  }
  // Each layer adds up to 8 bytes of padding; a frame says its length in a
  // signed 32-bit field, so a larger reply could never be sent whole.
  if (body.Size() > 0x7FFFFFFFu - 16) {
    ErrorReply(body, h.magic, h.session);
    return;
  }
  Encipher(body, h.session);
}

void ExchangeProtocol::ServerInfo(Exchange& ex) {
  (void)ex.Body().ReadI32();
  ex.BeginReply(Command::ServerInfo);
  ByteStream& out = ex.Body();
  WriteString(out, state_.serverTag);
  WriteString(out, config_.clientTexts[2]);
  WriteString(out, state_.addressText);
  for (int i = 0; i < 3; ++i) WriteString(out, "");
  out.WriteI32(state_.port.load());
  WriteString(out, platform::WireFromNative(config_.computerName));
  WriteString(out, config_.ipAddress);
  out.WriteI32(state_.siteNumber);
  out.WriteI32(state_.runState.load());
  out.WriteU8(state_.stateCode.load());
  out.WriteI32(state_.stopFlag.load());
  out.WriteI32(state_.configuredCount);
}

void ExchangeProtocol::OpenSession(Exchange& ex) {
  ByteStream& in = ex.Body();
  (void)in.ReadI32();
  (void)in.ReadI32();
  const std::string identity = ReadString(in);
  bool accepted = false;
  for (const std::string& t : config_.clientTexts) accepted = accepted || identity == t;

  if (accepted && !config_.settingsRefused && platform::FileExists(config_.settingsFile)) {
    config_.databaseLocation =
        platform::ReadProfileString(config_.settingsFile, "DB", "DBFILE").value_or("*");
  }
  ex.BeginReply(accepted ? Code(Command::OpenSession) : kStatusNotAccepted);
  ByteStream& out = ex.Body();
  WriteString(out, state_.serverTag);
  out.WriteI32(state_.siteNumber);
  WriteString(out, config_.clientTexts[2]);
  if (!accepted) return;
  out.WriteI32(state_.configuredCount);
  out.WriteI32(state_.configuredValue1);
  out.WriteI32(state_.configuredValue2);
  out.WriteU16(state_.configuredFlags);
  WriteString(out, config_.databaseLocation);
  out.Write(ConnectBlock());
}

void ExchangeProtocol::SetDatabaseLocation(Exchange& ex) {
  const std::string location = ReadString(ex.Body());
  // The protocol knows no login: whoever has the key may ask. The log keeps
  // who changed what every client is told.
  const std::string sender = ex.Peer().empty() ? std::string("an unknown sender") : ex.Peer();
  auto refuse = [&sender](const std::string& why) {
    LogLine("server: the database location (DBFILE) is not set for " + sender + ": " + why);
    throw std::runtime_error(why);
  };
  if (!MaySetDatabaseLocation(config_, ex.Peer()))
    refuse("the address is not listed in [Security] AllowSetDatabaseFrom");
  // A line break would end the value in the settings file and start lines
  // of the sender's choosing there.
  if (HasControlCharacter(location))
    refuse("\"" + ShownInLog(location) + "\" holds a control character");
  if (config_.settingsRefused) refuse("the settings file is refused (see the lines of the start)");
  // What clients were told until now: the file's value, read afresh as a
  // session reads it, else what the server holds.
  const bool hadFile = platform::FileExists(config_.settingsFile);
  const std::string old =
      hadFile ? platform::ReadProfileString(config_.settingsFile, "DB", "DBFILE").value_or("*")
              : config_.databaseLocation;
  try {
    EnsureSettingsFile(config_);
  } catch (const std::exception& e) {
    refuse(e.what());
  }
  if (!platform::WriteProfileValue(config_.settingsFile, "DB", "DBFILE", location))
    refuse("the settings file cannot be written");
  config_.databaseLocation = location;
  LogLine("server: the database location (DBFILE) was set by " + sender + ": \"" + ShownInLog(old) + "\" -> \"" +
          ShownInLog(location) + "\"");
  ex.BeginReply(Command::SetDatabase);
}

}  // namespace nxr::server
