#include "Exchange.h"

#include "ExchangeString.h"

namespace nxr::server {

void Exchange::BeginReply(std::uint8_t status, bool withSession) {
  body_.Clear();
  body_.WriteU16(magic_);
  body_.WriteU8(status);
  if (withSession) WriteString(body_, session_);
}

void CommandTable::Register(std::uint8_t code, CommandHandler handler) {
  handlers_[code] = std::move(handler);
}

const CommandHandler* CommandTable::Find(std::uint8_t code) const {
  return handlers_[code] ? &handlers_[code] : nullptr;
}

}  // namespace nxr::server
