#pragma once
// The fixed-key cipher layer of the exchange (IDEA, electronic codebook).
// Requests carry this layer alone; replies carry it outside the session layer
// (TStreamC). Clients use Encode to encipher their requests and Decode to
// remove the outer layer of a reply.
//
// Key: the key text up to its first zero byte, at most its first 16 bytes,
// padded with zero bytes to 128 bits. A key text without key bytes (empty, or
// starting with a zero byte) leaves the current schedule in place. Before the
// first SetKey the object holds the schedule of the all-zero key.
//
// The object holds only its key schedule; Encode and Decode keep no state
// between bodies and do not change the object, so once keyed it may be shared
// by threads that only call Encode/Decode. SetKey must not run alongside them.
// The key is a secret: the object never logs or prints it.
#include <string_view>

#include "common/ByteStream.h"
#include "server/core/IdeaCipher.h"

namespace nxr::server {

class TStreamI {
 public:
  void SetKey(std::string_view keyText);

  // Appends k = 8 - (size mod 8) zero bytes (1 to 8: a body that is already
  // whole blocks grows by one block), enciphers every block in place and
  // leaves the position at the end of the stream.
  void Encode(ByteStream& stream) const;

  // Deciphers every complete 8-byte block in place; no padding is added or
  // removed. A trailing incomplete block (size not a multiple of 8) is not a
  // cipher block and is left as it is, so the size never changes and nothing
  // is read past the end. Leaves the position at 0.
  void Decode(ByteStream& stream) const;

  // Whole blocks in place: a body handled piece by piece (enciphered as it
  // is sent, deciphered as it arrives) ends up as Encode/Decode leave it.
  void EncodeBlocks(std::uint8_t* data, std::size_t nBlocks) const {
    cipher_.EncryptBlocks(data, nBlocks);
  }
  void DecodeBlocks(std::uint8_t* data, std::size_t nBlocks) const {
    cipher_.DecryptBlocks(data, nBlocks);
  }

 private:
  IdeaCipher cipher_;
};

}  // namespace nxr::server
