#pragma once
// The session cipher layer of the exchange (CAST-128, electronic codebook):
// the inner layer of every reply, keyed with the session string of its
// request. The server only enciphers with it; clients use Decode to read the
// replies.
//
// Key: the key text up to its first zero byte, at most its first 16 bytes,
// padded with zero bytes to 128 bits; 12 rounds for up to 10 key bytes, 16
// above. A key text without key bytes (empty, or starting with a zero byte)
// leaves the current schedule in place. A new object is keyed with the
// default session string "K4T7", so a reply whose session string is empty
// before any other reply keyed the layer is enciphered under "K4T7".
//
// The object holds only its key schedule; Encode and Decode keep no state
// between bodies and do not change the object. Keying changes it, so two
// replies processed at once must each key a private copy (the object is
// cheap to copy). The key is a secret: the object never logs or prints it.
#include <string_view>

#include "common/ByteStream.h"
#include "server/core/Cast128Cipher.h"

namespace nxr::server {

class TStreamC {
 public:
  TStreamC();

  void SetKey(std::string_view keyText);

  // Appends k = 8 - (size mod 8) zero bytes (1 to 8), enciphers every block
  // in place and leaves the position at 0.
  void Encode(ByteStream& stream) const;

  // Deciphers every complete 8-byte block in place; the size does not change
  // and a trailing incomplete block is left as it is. Leaves the position at 0.
  void Decode(ByteStream& stream) const;

  // Whole blocks in place, for a body handled piece by piece.
  void EncodeBlocks(std::uint8_t* data, std::size_t nBlocks) const { cipher_.EncryptBlocks(data, nBlocks); }
  void DecodeBlocks(std::uint8_t* data, std::size_t nBlocks) const { cipher_.DecryptBlocks(data, nBlocks); }

  // Rounds of the current schedule: 12 or 16.
  int Rounds() const { return cipher_.Rounds(); }

 private:
  Cast128Cipher cipher_;
};

}  // namespace nxr::server
