#pragma once
// The fixed key of the request layer and the client texts a session may be
// opened with. Both are shared secrets between the server and its client
// programs: built-in defaults, overridable in section [Exchange] of the
// settings file. Values are never logged or printed.
#include <cstddef>
#include <string>

#include "server/core/ServerConfiguration.h"

namespace nxr::server {

constexpr std::size_t kClientTextSize = 10;

// The built-in values (unscrambled at run time).
std::string DefaultFixedKey();                // 16 bytes
std::string DefaultClientText(int index);     // index 0..2, kClientTextSize bytes each

// Fills config.fixedKey, config.clientTexts and the transport limits from the
// settings file; an empty path (or unreadable values) leaves the defaults.
// A "Key" that ParseHexKey refuses, or a "ClientText1".."ClientText3" that is
// given but is not exactly kClientTextSize bytes (an empty one included), keeps
// the built-in value, is reported (by name, without its value) on stderr and
// sets the state code to 143.
void LoadExchangeSettings(ServerConfiguration& config, const std::string& settingsFile);

// "0123...ef" -> 16 bytes. False, with a short reason in problem ("is not 32
// hexadecimal digits", "holds a zero byte ..."), when the text is not 32
// hexadecimal digits or a byte of the key is 00: the cipher layer ends its key
// at the first zero byte, so such a key would silently be a shorter one.
bool ParseHexKey(const std::string& text, std::string& key, std::string& problem);

}  // namespace nxr::server
