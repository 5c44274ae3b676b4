#pragma once
// Conversions between the three encodings the programs meet:
//  - UTF-8: source literals;
//  - native: narrow strings handed to the operating system (file paths,
//    registry values). UTF-8 on Linux, the ANSI code page on Windows;
//  - wire: Windows-1251, the bytes of the protocol and the shared binary files.
#include <optional>
#include <string>
#include <string_view>

namespace nxr::platform {

std::string NativeFromUtf8(std::string_view utf8);
std::string Utf8FromNative(std::string_view native);
std::string NativeFromWire(std::string_view cp1251);
std::string WireFromNative(std::string_view native);
// The wire form of native text when Windows-1251 holds every character of it;
// nullopt when some character has no Windows-1251 form (WireFromNative would
// put '?' in its place, and the result would name no file).
std::optional<std::string> WireFromNativeExact(std::string_view native);

}  // namespace nxr::platform
