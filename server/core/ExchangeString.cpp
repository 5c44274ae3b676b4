/*
 * Reads and writes exchange strings as a signed 16-bit length followed by that many raw bytes;
 * writing refuses any text longer than 32767 bytes.
 */
#include "ExchangeString.h"

namespace nxr::server {

void WriteString(ByteStream& stream, std::string_view text) {
  if (text.size() > kMaxExchangeString) throw StreamError("text too long for an exchange string");
  stream.WriteI16(static_cast<std::int16_t>(text.size()));
  stream.Write(text);
}

std::string ReadString(ByteStream& stream) {
  std::int16_t len = stream.ReadI16();
  // A length field of 0x8000 or above reads as negative here.
  if (len < 0) throw StreamError("negative string length");
  return stream.ReadBytes(static_cast<std::size_t>(len));
}

}  // namespace nxr::server
