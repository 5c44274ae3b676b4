#include "platform/Registry.h"

#include <vector>

#include "platform/Text.h"
#include "platform/win32/Win32.h"

namespace nxr::platform {

std::optional<std::string> ReadRegistryString(std::string_view keyPath, std::string_view valueName) {
  // The installations register the product in the 32-bit view (on 64-bit
  // Windows: under Wow6432Node), whichever build of ours reads it.
  const std::string key = NativeFromUtf8(keyPath);
  const std::string value = NativeFromUtf8(valueName);
  HKEY hk = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &hk) !=
      ERROR_SUCCESS)
    return std::nullopt;

  std::optional<std::string> out;
  std::vector<char> buf(256);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD type = 0;
    // One byte kept back for a terminating zero the stored value may lack.
    DWORD size = static_cast<DWORD>(buf.size() - 1);
    LONG rc = ::RegQueryValueExA(hk, value.c_str(), nullptr, &type,
                                 reinterpret_cast<BYTE*>(buf.data()), &size);
    if (rc == ERROR_MORE_DATA) {
      buf.resize(static_cast<std::size_t>(size) + 2);
      continue;
    }
    if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      std::string s(buf.data(), size);
      // The text ends at its first zero (stored strings usually carry one).
      std::size_t nul = s.find('\0');
      if (nul != std::string::npos) s.resize(nul);
      out = std::move(s);
    }
    break;
  }
  ::RegCloseKey(hk);
  return out;
}

}  // namespace nxr::platform
