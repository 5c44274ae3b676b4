#pragma once
// BLAKE2b with a 256-bit digest, incremental: the hash by which a signed
// site binds its manifest, each parts list, each part document and each
// assembled update file. Digests are written as 64 lower-case hexadecimal
// digits and compared exactly.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace nxr::platform {
class File;
}

namespace nxr::engine {

class TContentHash {
 public:
  static constexpr std::size_t kDigestBytes = 32;
  static constexpr std::size_t kHexDigits = 2 * kDigestBytes;

  TContentHash();
  ~TContentHash();
  TContentHash(const TContentHash&) = delete;
  TContentHash& operator=(const TContentHash&) = delete;

  void Update(const void* data, std::size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The digest of everything added; the object then starts afresh.
  std::string HexDigest();

  static std::string Of(std::string_view bytes);
  // The digest of an open file from where it stands, up to the size it had
  // when it was opened (as TMd5::OfOpenFile).
  static std::string OfOpenFile(platform::File& file);
  // True for 64 lower-case hexadecimal digits.
  static bool IsHexDigest(std::string_view text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Starts libsodium once per process; throws std::runtime_error when it cannot.
void InitSodium();

// Decodes base64 (with padding) that must give exactly `size` bytes and hold
// nothing but the alphabet: libsodium's decoder takes some bytes above 127 as
// digits, which would give one key or signature several spellings.
bool DecodeBase64Exact(std::string_view text, unsigned char* out, std::size_t size);

}  // namespace nxr::engine
