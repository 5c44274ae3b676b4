#pragma once
// The client's registry key and a settings file in a temporary folder, for
// tests of the agent's shell. The key is a registry file on Linux and the
// machine's key (32-bit view) on Windows, where the tests run under wine:
// there it is emptied again afterwards, and the tests that use it must not
// run at the same time (CTest's RESOURCE_LOCK).
#include <stdexcept>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "support/Env.h"
#include "support/TempDir.h"

namespace nxr::test {

class AgentInstallation {
 public:
  AgentInstallation() : registry_("NXR_REGISTRY_FILE", dir_ / "registry.ini") {}
#ifdef _WIN32
  ~AgentInstallation() { ClearKey(); }
#endif
  AgentInstallation(const AgentInstallation&) = delete;
  AgentInstallation& operator=(const AgentInstallation&) = delete;

  // Writes the client key with the given values; an empty text leaves a value out.
  void SetRegistry(const std::string& upgrades, const std::string& ini, const std::string& install = {},
                   const std::string& updateKeys = {}) {
#ifdef _WIN32
    ClearKey();
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath().c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                          nullptr, &key, nullptr) != ERROR_SUCCESS)
      throw std::runtime_error("cannot create the client's registry key");
    auto set = [&](const wchar_t* name, const std::string& utf8) {
      if (utf8.empty()) return;
      std::wstring w(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                                                                    static_cast<int>(utf8.size()), nullptr, 0)),
                     L'\0');
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(),
                            static_cast<int>(w.size()));
      ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                       static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    };
    set(L"UpgradesFolder", upgrades);
    set(L"IniFile", ini);
    set(L"Install Path", install);
    set(L"UpdateKeys", updateKeys);
    ::RegCloseKey(key);
#else
    std::string text = "[SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client]\n";
    if (!upgrades.empty()) text += "UpgradesFolder=" + upgrades + "\n";
    if (!ini.empty()) text += "IniFile=" + ini + "\n";
    if (!install.empty()) text += "Install Path=" + install + "\n";
    if (!updateKeys.empty()) text += "UpdateKeys=" + updateKeys + "\n";
    dir_.Write("registry.ini", text);
#endif
  }
  // A complete installation: upgrades folder, settings file with the given text.
  void Complete(const std::string& settings) {
    dir_.MakeDir("upgrades");
    dir_.Write("settings.ini", settings);
    SetRegistry(Upgrades(), IniFile());
  }
  std::string Upgrades() const { return dir_ / "upgrades"; }
  std::string IniFile() const { return dir_ / "settings.ini"; }
  const TempDir& Dir() const { return dir_; }

 private:
#ifdef _WIN32
  static std::wstring KeyPath() {
    return L"SOFTWARE\\Nexarel\\\u0418\u0421\u0421 \u041A\u041E\u0420\u0412\u0418\u041D\u0410\\Client";
  }
  static void ClearKey() { ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, KeyPath().c_str(), KEY_WOW64_32KEY, 0); }
#endif
  TempDir dir_;
  ScopedEnv registry_;
};

// A path for a tool's command line through the system's shell (cmd.exe on
// Windows, which runs under wine here: the build's host paths are on drive Z:).
inline std::string NativePath(std::string path) {
#ifdef _WIN32
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path)
    if (c == '/') c = '\\';
#endif
  return path;
}

}  // namespace nxr::test
