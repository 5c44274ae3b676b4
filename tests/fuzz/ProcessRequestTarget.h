#pragma once
#include <cstddef>
#include <cstdint>

// Runs one input through ProcessRequest of a serving server whose stores live
// in a private temporary installation (NXR_FUZZ_WORLD_DIR, else the temporary
// folder), seeded with profiles, data files and the odd entries real folders
// hold. The input is the deciphered body: it is put under the fixed-key layer
// first, so that the fuzzer explores the heads and payloads rather than the
// cipher. Aborts when a reply breaks the rules every reply keeps (whole
// blocks, zero padding, the request's magic and session string echoed, a
// status byte the command may answer with) or when a request touched anything
// outside the served folders. NXR_FUZZ_NO_FIFO leaves the named pipes out.
void ProcessOneRequest(const std::uint8_t* data, std::size_t size);
