/*
 * Keys the CAST-128 schedule from key text and applies it to whole bodies: Encode pads and
 * enciphers a body, Decode deciphers its complete blocks, and both rewind to position 0.
 */
#include "server/core/TStreamC.h"

#include <cstdint>

#include "server/core/Exchange.h"

namespace nxr::server {

TStreamC::TStreamC() { SetKey(kDefaultSession); }

void TStreamC::SetKey(std::string_view keyText) {
  // Only bytes before the first zero byte count: for the text "ab\0cd" the key is the two bytes
  // "ab".
  const std::size_t end = keyText.find('\0');
  std::size_t len = end == std::string_view::npos ? keyText.size() : end;
  if (len == 0) return;  // no key bytes: keep the schedule we have
  if (len > Cast128Cipher::kMaxKeySize) len = Cast128Cipher::kMaxKeySize;
  cipher_.SetKey(reinterpret_cast<const std::uint8_t*>(keyText.data()), len);
}

void TStreamC::Encode(ByteStream& stream) const {
  const std::size_t size = stream.Size();
  // Padding always adds 1 to 8 bytes: a size of 13 becomes 16, a size of 16 becomes 24.
  const std::size_t padded = size + (8 - size % 8);
  stream.Resize(padded);  // new bytes are zero
  cipher_.EncryptBlocks(stream.Data(), padded / 8);
  stream.Seek(0);
}

void TStreamC::Decode(ByteStream& stream) const {
  cipher_.DecryptBlocks(stream.Data(), stream.Size() / 8);
  stream.Seek(0);
}

}  // namespace nxr::server
