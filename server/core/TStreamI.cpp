/*
 * Keys the IDEA schedule from key text and applies it to whole bodies: Encode pads, enciphers and
 * leaves the position at the end, while Decode deciphers complete blocks and rewinds.
 */
#include "server/core/TStreamI.h"

#include <cstdint>
#include <cstring>

namespace nxr::server {

void TStreamI::SetKey(std::string_view keyText) {
  const std::size_t end = keyText.find('\0');
  std::size_t len = end == std::string_view::npos ? keyText.size() : end;
  if (len == 0) return;  // no key bytes: keep the schedule we have
  if (len > IdeaCipher::kKeySize) len = IdeaCipher::kKeySize;

  // A 5-byte key text becomes those 5 bytes followed by 11 zero bytes in this buffer.
  std::uint8_t key[IdeaCipher::kKeySize] = {};
  std::memcpy(key, keyText.data(), len);
  cipher_.SetKey(key);
  // Writing through a volatile pointer keeps the compiler from dropping the wipe of this stack
  // copy of the key.
  volatile std::uint8_t* wipe = key;
  for (std::size_t i = 0; i < IdeaCipher::kKeySize; ++i) wipe[i] = 0;
}

void TStreamI::Encode(ByteStream& stream) const {
  const std::size_t size = stream.Size();
  const std::size_t padded = size + (8 - size % 8);
  stream.Resize(padded);  // new bytes are zero
  cipher_.EncryptBlocks(stream.Data(), padded / 8);
  stream.Seek(padded);
}

void TStreamI::Decode(ByteStream& stream) const {
  cipher_.DecryptBlocks(stream.Data(), stream.Size() / 8);
  stream.Seek(0);
}

}  // namespace nxr::server
