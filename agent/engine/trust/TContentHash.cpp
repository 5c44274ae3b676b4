/*
 * Wraps libsodium's generic hash (BLAKE2b) with a 32-byte output in an object that can be fed in
 * pieces and read as lower-case hex. It also holds two text checks used by the trust code: exact
 * base64 decoding and the 64-digit hex test. Every hashing object starts libsodium through
 * InitSodium before its state is set up.
 */
#include "agent/engine/trust/TContentHash.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>

#include "agent/engine/base/FileDigest.h"

namespace nxr::engine {

void InitSodium() {
  static std::once_flag once;
  static bool ready = false;
  // call_once runs sodium_init a single time per process; a failed start is remembered in ready,
  // so every later call throws as well.
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  if (!ready) throw std::runtime_error("libsodium cannot start");
}

struct TContentHash::State {
  crypto_generichash_state s;
};

TContentHash::TContentHash() : state_(std::make_unique<State>()) {
  InitSodium();
  crypto_generichash_init(&state_->s, nullptr, 0, kDigestBytes);
}

TContentHash::~TContentHash() = default;

void TContentHash::Update(const void* data, std::size_t n) {
  if (n != 0) crypto_generichash_update(&state_->s, static_cast<const unsigned char*>(data), n);
}

std::string TContentHash::HexDigest() {
  unsigned char digest[kDigestBytes];
  crypto_generichash_final(&state_->s, digest, sizeof digest);
  // Finalising leaves the state finished, so it is set up again here for the same object to hash
  // further input.
  crypto_generichash_init(&state_->s, nullptr, 0, kDigestBytes);
  char hex[kHexDigits + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, kHexDigits);
}

std::string TContentHash::Of(std::string_view bytes) {
  TContentHash h;
  h.Update(bytes);
  return h.HexDigest();
}

std::string TContentHash::OfOpenFile(platform::File& f) { return DigestOfOpenFile<TContentHash>(f); }

bool DecodeBase64Exact(std::string_view text, unsigned char* out, std::size_t size) {
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return false;
  std::size_t n = 0;
  const char* end = nullptr;
  // Success needs three things: libsodium accepts the text, it fills exactly size bytes, and it
  // consumes the whole text. A text with anything left after its padding fails through end; one
  // that decodes to fewer bytes fails through n.
  return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &n, &end, sodium_base64_VARIANT_ORIGINAL) ==
             0 &&
         n == size && end == text.data() + text.size();
}

bool TContentHash::IsHexDigest(std::string_view text) {
  if (text.size() != kHexDigits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace nxr::engine
