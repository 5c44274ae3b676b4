#pragma once
// Where the server's folders and settings file are, which port it tries first,
// where the shared database lies and under which name and address it can be
// reached; and the state code that condenses what was found.
#include <cstdint>
#include <string>

namespace nxr::server {

enum StateCode : std::uint8_t {
  kStateSound = 89,
  kStateDataFolderMissing = 137,
  kStateUsersFolderMissing = 138,
  kStateSettingsFolderMissing = 140,
  kStateSettingsUnreadable = 143,
};

constexpr std::uint16_t kDefaultFirstPort = 31560;

struct ServerConfiguration {
  std::string usersFolder;       // native, with a trailing delimiter (or empty)
  std::string dataFolder;        // native, with a trailing delimiter (or empty)
  std::string settingsFile;      // native
  std::uint16_t firstPort = kDefaultFirstPort;
  std::string databaseLocation;  // wire text (Windows-1251), "DBFILE"
  std::string computerName;      // native
  std::string ipAddress = "127.0.0.1";
  std::uint8_t stateCode = kStateSound;
  // Exchange keys and texts, from section [Exchange] of the settings file
  // ("Key": 32 hexadecimal digits; "ClientText1".."ClientText3"), each
  // defaulting to the built-in value that client programs share.
  std::string fixedKey;          // 16 raw key bytes; never logged
  std::string clientTexts[3];    // wire text, 10 characters each
  // Protection of the transport, from section [TCP] ("MaxRequestBytes",
  // "IdleTimeoutMs", "MaxConnections", "MaxPendingBytes", "MaxUnsentBytes", "Bind").
  std::uint32_t maxRequestBytes = 64u << 20;
  std::uint32_t idleTimeoutMs = 30000;
  std::uint32_t maxConnections = 4096;
  std::uint32_t maxPendingBytes = 256u << 20;  // bodies of incomplete requests, together
  std::uint32_t maxUnsentBytes = 256u << 20;   // replies not yet sent, together
  std::string bindAddress;       // empty: every local IPv4 address
};

struct ConfigurationSources {
  bool readRegistryIni = false;  // the service build reads "Registry.ini" beside the program
};

// Fills the configuration; never throws (problems only set the state code).
ServerConfiguration LoadServerConfiguration(const ConfigurationSources& sources);

// Makes sure a settings file exists, switching config.settingsFile to the
// default path when the configured file is missing. Throws on failure.
void EnsureSettingsFile(ServerConfiguration& config);

// An integer of a settings file (decimal, "$" or "0x" hexadecimal), or fallback.
long long ReadSettingsInteger(const std::string& path, const std::string& section,
                              const std::string& key, long long fallback);

// "<common data folder>/NXR/Lexora/Lexorium.ini" (temporary folder when the
// system cannot tell the common data folder).
std::string DefaultSettingsFilePath();

}  // namespace nxr::server
