#pragma once
// The fixed key of the request layer and the client texts a session may be
// opened with. Both are shared secrets between the server and its client
// programs: built-in defaults, overridable in section [Exchange] of the
// settings file. Values are never logged or printed.
#include <string>

#include "server/core/ServerConfiguration.h"

namespace nxr::server {

// The built-in values (unscrambled at run time).
std::string DefaultFixedKey();                // 16 bytes
std::string DefaultClientText(int index);     // index 0..2, 10 bytes each

// Fills config.fixedKey, config.clientTexts and the transport limits from the
// settings file; an empty path (or unreadable values) leaves the defaults.
// A "Key" that is not 32 hexadecimal digits keeps the default and is reported
// (without its value) on stderr.
void LoadExchangeSettings(ServerConfiguration& config, const std::string& settingsFile);

// "0123...ef" -> 16 bytes; false when the text is not 32 hexadecimal digits.
bool ParseHexKey(const std::string& text, std::string& key);

}  // namespace nxr::server
