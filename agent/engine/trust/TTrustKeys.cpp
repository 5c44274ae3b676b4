/*
 * Turns key text into TTrustKey values and keeps lists of them. Decode trims blanks, checks the
 * length and decodes base64 into 32 bytes, and FromBytes derives the id from those bytes.
 * TTrustKeys::Parse splits a setting into entries and decodes each, dropping repeats, and Add and
 * Find work on the resulting list.
 */
#include "agent/engine/trust/TTrustKeys.h"

#include <sodium.h>

#include "agent/engine/trust/TContentHash.h"

namespace nxr::engine {

std::string TTrustKey::Base64() const {
  // The macro's length includes the terminating NUL, so the 32 bytes become a 44-character string.
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, Bytes.data(), Bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

TTrustKey TTrustKey::FromBytes(const unsigned char* bytes) {
  TTrustKey key;
  std::copy(bytes, bytes + key.Bytes.size(), key.Bytes.begin());
  // The id is the first 16 hex digits of the key's content hash, which are the 8 bytes the header
  // names.
  key.Id = TContentHash::Of(std::string_view(reinterpret_cast<const char*>(key.Bytes.data()), key.Bytes.size()))
               .substr(0, 16);
  return key;
}

std::optional<TTrustKey> TTrustKey::Decode(std::string_view text) {
  InitSodium();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  // 44 is the padded base64 length of 32 bytes; any other length is refused before decoding.
  if (text.size() != 44) return std::nullopt;
  unsigned char bytes[32];
  if (!DecodeBase64Exact(text, bytes, sizeof bytes)) return std::nullopt;
  return FromBytes(bytes);
}

bool TTrustKeys::Parse(std::string_view text, std::string& why) {
  std::vector<TTrustKey> keys;
  auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';'; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && separator(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !separator(text[j])) ++j;
    if (j == i) break;
    const std::string_view entry = text.substr(i, j - i);
    const auto key = TTrustKey::Decode(entry);
    // One bad entry refuses the whole list. keys_ keeps its earlier contents, since only the local
    // vector was filled. The quoted entry is cut to 60 characters.
    if (!key) {
      why = "\"" + std::string(entry.substr(0, 60)) + "\" is not a public key (44 characters of base64)";
      return false;
    }
    bool known = false;
    // Repeats are found by bytes, so the same key written twice counts once.
    for (const TTrustKey& k : keys) known = known || k.Bytes == key->Bytes;
    if (!known) keys.push_back(*key);
    i = j;
  }
  keys_ = std::move(keys);
  return true;
}

void TTrustKeys::Add(const TTrustKey& key) {
  for (const TTrustKey& k : keys_)
    if (k.Bytes == key.Bytes) return;
  keys_.push_back(key);
}

// A linear search by id that returns the first match, or null when none matches.
const TTrustKey* TTrustKeys::Find(std::string_view id) const {
  for (const TTrustKey& k : keys_)
    if (k.Id == id) return &k;
  return nullptr;
}

}  // namespace nxr::engine
