/*
 * Rotates each byte by an amount set by its position modulo 8; scrambling and unscrambling rotate
 * in opposite directions, so each undoes the other.
 */
#include "server/core/TextScramble.h"

#include <cstddef>
#include <cstdint>

namespace nxr::server {
namespace {

inline char RotateLeft(char c, unsigned n) {
  const auto b = static_cast<std::uint8_t>(c);
  // The mask makes a rotation by 8 the same as none, which ScrambleText relies on.
  n &= 7u;
  if (n == 0) return c;
  return static_cast<char>(static_cast<std::uint8_t>((b << n) | (b >> (8u - n))));
}

}  // namespace

std::string UnscrambleText(std::string_view stored) {
  std::string plain(stored);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    plain[i] = RotateLeft(plain[i], 7u - static_cast<unsigned>(i % 8));
  }
  return plain;
}

std::string ScrambleText(std::string_view plain) {
  std::string stored(plain);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // A right rotation by n is a left rotation by 8 - n.
    stored[i] = RotateLeft(stored[i], 8u - (7u - static_cast<unsigned>(i % 8)));
  }
  return stored;
}

}  // namespace nxr::server
