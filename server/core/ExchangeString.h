#pragma once
// The string of the exchange: a signed 16-bit little-endian length L, then L
// bytes of Windows-1251 text.
#include <string>
#include <string_view>

#include "common/ByteStream.h"

namespace nxr::server {

constexpr std::size_t kMaxExchangeString = 32767;

// Throws StreamError for a text longer than 32 767 bytes: nothing is written then.
void WriteString(ByteStream& stream, std::string_view text);
// Throws StreamError for a negative length or one that runs past the end.
std::string ReadString(ByteStream& stream);

}  // namespace nxr::server
