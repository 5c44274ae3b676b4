#pragma once
// Read-only access to the machine-wide registry: HKEY_LOCAL_MACHINE in its
// 32-bit view on Windows; on Linux an INI-format file whose section names are
// key paths (path from NXR_REGISTRY_FILE, default /etc/nexarel/registry.ini).
// Key paths use backslashes; names compare without regard to letter case.
#include <optional>
#include <string>
#include <string_view>

namespace nxr::platform {

// keyPath and valueName are UTF-8; the value comes back in the native encoding.
// nullopt when the key or the value is missing (or the backing file cannot be read).
std::optional<std::string> ReadRegistryString(std::string_view keyPath, std::string_view valueName);

}  // namespace nxr::platform
