#pragma once
// IDEA block cipher: 64-bit blocks read as four big-endian 16-bit words,
// 128-bit key, eight rounds and an output transformation.
//
// Contract: SetKey computes both the encryption and the decryption key
// schedule (52 subkeys each); EncryptBlocks/DecryptBlocks transform whole
// 8-byte blocks in place (electronic codebook: every block on its own). The
// object holds nothing but its schedules, so the const block functions may be
// called from several threads at once; SetKey must not run alongside them.
// The schedules are key material: they are wiped on destruction and never
// printed.
#include <array>
#include <cstddef>
#include <cstdint>

namespace nxr::server {

class IdeaCipher {
 public:
  static constexpr std::size_t kBlockSize = 8;
  static constexpr std::size_t kKeySize = 16;
  static constexpr std::size_t kSubkeys = 52;

  // Until SetKey, the object holds the schedule of the all-zero key (all
  // subkeys zero in both directions).
  IdeaCipher() = default;
  ~IdeaCipher();
  IdeaCipher(const IdeaCipher&) = default;
  IdeaCipher& operator=(const IdeaCipher&) = default;

  // key: exactly 16 bytes (callers pad shorter keys with zero bytes).
  void SetKey(const std::uint8_t* key);

  void EncryptBlocks(std::uint8_t* data, std::size_t nBlocks) const;
  void DecryptBlocks(std::uint8_t* data, std::size_t nBlocks) const;

 private:
  std::array<std::uint16_t, kSubkeys> ek_{};
  std::array<std::uint16_t, kSubkeys> dk_{};
};

}  // namespace nxr::server
