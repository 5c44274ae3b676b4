#pragma once
// The Ed25519 public keys an administrator trusts to sign update sites.
//
// Keys are written in standard base64 with padding (44 characters for the 32
// bytes of a key). Each key has an id: the first 8 bytes of the BLAKE2b-256
// hash of its 32 bytes, as 16 lower-case hexadecimal digits; signature
// documents name the key of each signature by this id, and tools show it as
// the key's fingerprint.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nxr::engine {

struct TTrustKey {
  std::array<unsigned char, 32> Bytes{};
  std::string Id;

  std::string Base64() const;
  // The key written as base64 (blanks around it allowed); nullopt when it is
  // not exactly 32 bytes in that form.
  static std::optional<TTrustKey> Decode(std::string_view text);
  static TTrustKey FromBytes(const unsigned char* bytes);
};

class TTrustKeys {
 public:
  // Reads a list of keys separated by blanks, commas or semicolons (the
  // setting `UpdateKeys`). False, naming the first entry that is not a key in
  // why, when any entry is not one; nothing is kept then. A key given twice
  // counts once.
  bool Parse(std::string_view text, std::string& why);
  void Add(const TTrustKey& key);

  bool Empty() const { return keys_.empty(); }
  const std::vector<TTrustKey>& Keys() const { return keys_; }
  const TTrustKey* Find(std::string_view id) const;

 private:
  std::vector<TTrustKey> keys_;
};

}  // namespace nxr::engine
