#pragma once
// Streaming base64 decoder of the standard alphabet. Characters outside the
// alphabet (line breaks, blanks, anything else) are skipped; a group of four
// may be split across any number of Decode calls, which is what joins the
// texts of the parts of an update of the first assembly mode. "=" ends the
// group in hand: its two or three characters give one or two bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nxr::engine {

class TBase64Decoder {
 public:
  // The most bytes Decode can write for `chars` characters of input.
  static constexpr std::size_t MaxDecodedSize(std::size_t chars) { return chars / 4 * 3 + 3; }

  // Decodes text into out (room for MaxDecodedSize(text.size()) bytes) and
  // returns the number of bytes written. A group left incomplete is kept
  // for the next call.
  std::size_t Decode(std::string_view text, std::uint8_t* out);
  // Ends the text: a kept group of two or three characters gives one or two
  // bytes (out needs room for 2), a lone character nothing. Resets the decoder.
  std::size_t Finish(std::uint8_t* out);
  void Reset() { pending_ = 0; count_ = 0; }

  // Whole-text convenience.
  static std::string DecodeAll(std::string_view text);

 private:
  std::uint32_t pending_ = 0;  // six bits per kept character
  int count_ = 0;              // kept characters, 0..3
};

// Standard base64 with padding, no line breaks.
std::string Base64Encode(std::string_view bytes);
// Appends the encoding of a whole number of 3-byte groups, or of a final
// shorter group with padding.
void Base64EncodeAppend(const std::uint8_t* data, std::size_t n, std::string& out);

}  // namespace nxr::engine
