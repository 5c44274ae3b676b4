#pragma once
// Byte-wise rotation with which the program stores fixed texts (the fixed key
// text, accepted client texts) so that they do not appear in plain in the
// binary. Byte i of the stored text is the plain byte rotated right by
// 7 - (i mod 8) bits; a zero byte stays zero and the length is kept.
// Pure functions, safe from any thread.
#include <string>
#include <string_view>

namespace nxr::server {

// plain byte i = stored byte i rotated left by 7 - (i mod 8) bits.
std::string UnscrambleText(std::string_view stored);

// The inverse of UnscrambleText: what to store for a plain text.
std::string ScrambleText(std::string_view plain);

}  // namespace nxr::server
