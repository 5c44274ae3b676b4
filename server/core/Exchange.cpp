/*
 * Writes reply heads into the exchange's body and maps command codes to handlers in a table with
 * one slot per byte value.
 */
#include "Exchange.h"

#include "ExchangeString.h"

namespace nxr::server {

void Exchange::BeginReply(std::uint8_t status, bool withSession) {
  body_.Clear();
  body_.WriteU16(magic_);
  body_.WriteU8(status);
  if (withSession) WriteString(body_, session_);
}

void Exchange::BeginReply(server::Command answered) {
  BeginReply(Code(answered), !RowOf(answered).Has(kReplyWithoutSession));
}

void CommandTable::Register(Command command, CommandHandler handler) {
  handlers_[Code(command)] = std::move(handler);
}

const CommandHandler* CommandTable::Find(std::uint8_t code) const {
  // An empty std::function slot means no handler, so Find returns nullptr.
  return handlers_[code] ? &handlers_[code] : nullptr;
}

}  // namespace nxr::server
