#pragma once
#include <cstddef>
#include <cstdint>

// Runs one input through ProcessRequest of a serving server whose stores live
// in a private temporary folder. The input is the deciphered body: it is put
// under the fixed-key layer first, so that the fuzzer explores the heads and
// payloads rather than the cipher. Checks the invariants every reply keeps.
void ProcessOneRequest(const std::uint8_t* data, std::size_t size);
