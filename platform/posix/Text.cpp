/*
 * Native text here is UTF-8, so the native and UTF-8 conversions are plain copies; the wire text
 * is CP1251.
 */
#include "platform/Text.h"

#include "common/Cp1251.h"

namespace nxr::platform {

std::string NativeFromUtf8(std::string_view utf8) { return std::string(utf8); }
std::string Utf8FromNative(std::string_view native) { return std::string(native); }
std::string NativeFromWire(std::string_view cp1251) { return Cp1251ToUtf8(cp1251); }
std::string WireFromNative(std::string_view native) { return Utf8ToCp1251(native); }
// The result counts as exact only when converting back reproduces the input; otherwise nullopt is
// returned.
std::optional<std::string> WireFromNativeExact(std::string_view native) {
  std::string wire = Utf8ToCp1251(native);
  if (Cp1251ToUtf8(wire) != native) return std::nullopt;
  return wire;
}

}  // namespace nxr::platform
