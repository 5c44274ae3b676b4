#pragma once
// CAST-128 block cipher: 64-bit blocks read as two big-endian 32-bit halves,
// keys of 1 to 16 bytes padded with zero bytes to 128 bits; 12 rounds for keys
// of up to 10 bytes, 16 rounds above.
//
// Contract: SetKey computes the 16 masking and 16 rotation subkeys and the
// round count; EncryptBlocks/DecryptBlocks transform whole 8-byte blocks in
// place (electronic codebook). The block functions are const and keep no
// state; SetKey must not run alongside them. The schedule is key material:
// wiped on destruction and never printed.
#include <array>
#include <cstddef>
#include <cstdint>

namespace nxr::server {

class Cast128Cipher {
 public:
  static constexpr std::size_t kBlockSize = 8;
  static constexpr std::size_t kMaxKeySize = 16;

  // Until SetKey, the object holds the schedule of the empty key (16 zero
  // bytes, 12 rounds), so it is never left without a schedule.
  Cast128Cipher();
  ~Cast128Cipher();
  Cast128Cipher(const Cast128Cipher&) = default;
  Cast128Cipher& operator=(const Cast128Cipher&) = default;

  // key: 1 to 16 bytes; a longer key is cut to its first 16 bytes and an
  // empty key is treated as one of 16 zero bytes (12 rounds).
  void SetKey(const std::uint8_t* key, std::size_t keyLen);

  void EncryptBlocks(std::uint8_t* data, std::size_t nBlocks) const;
  void DecryptBlocks(std::uint8_t* data, std::size_t nBlocks) const;

  int Rounds() const { return rounds_; }

 private:
  std::array<std::uint32_t, 16> km_{};
  std::array<std::uint8_t, 16> kr_{};
  int rounds_ = 16;
};

}  // namespace nxr::server
