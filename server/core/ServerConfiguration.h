#pragma once
// Where the server's folders and settings file are, which port it tries first,
// where the shared database lies and under which name and address it can be
// reached; and the state code that condenses what was found.
#include <cstdint>
#include <string>
#include <vector>

#include "server/core/CommandRows.h"  // StateCode

namespace nxr::server {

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
  // Who may set the database location (command 134), from section
  // [Security] "AllowSetDatabaseFrom": IPv4 addresses separated by blanks,
  // commas or semicolons. Absent or blank: every sender, as always. Given:
  // only the senders listed; an entry that is no IPv4 address lets nobody in
  // (it is reported, and the state code is 143), so a list of such entries
  // refuses everyone.
  bool setDatabaseRestricted = false;
  std::vector<std::string> setDatabaseFrom;  // dotted, without leading zeros
  // The settings file is there but may not be used (SettingsFileUsable):
  // nothing is read from it or written to it; every setting has its default.
  bool settingsRefused = false;
};

struct ConfigurationSources {
  bool readRegistryIni = false;  // the service build reads "Registry.ini" beside the program
};

// Fills the configuration; never throws (problems only set the state code).
ServerConfiguration LoadServerConfiguration(const ConfigurationSources& sources);

// Makes sure a settings file exists, switching config.settingsFile to the
// default path when the configured file is missing. Throws on failure, for a
// refused settings file (config.settingsRefused) and for a default file or
// folder that SettingsFileUsable refuses.
void EnsureSettingsFile(ServerConfiguration& config);

// Whether the server may trust the settings file at path, which sets the
// exchange key, the client texts and the address it listens on: only what an
// administrator (or the server's own account) wrote, and nobody else can
// change. Its folder, when it exists, is held to platform::EnsureServiceFolder
// as ServiceFolderUse::Settings (no link or junction, owned by the system,
// the administrators or this account; one only others may write loses that
// right where this process may take it, else it is refused), and whatever is
// at the path, a link included, to platform::IsAdministratorsFile (Linux:
// a regular file of root's or this account's, with no write permission for
// group or others). True also when there is nothing at the path yet. False
// with the reason in refusal; note tells what was done to the folder (empty
// when nothing).
bool SettingsFileUsable(const std::string& path, std::string& refusal, std::string& note);

// The addresses of an "AllowSetDatabaseFrom" value, dotted without leading
// zeros; entries that are no IPv4 address go to refused.
std::vector<std::string> ParseAddressList(const std::string& text, std::vector<std::string>& refused);

// Whether the sender at peer (dotted IPv4, empty when unknown) may set the
// database location: always when the list is not restricted, else when it is listed.
bool MaySetDatabaseLocation(const ServerConfiguration& config, const std::string& peer);

// An integer of a settings file (decimal, "$" or "0x" hexadecimal), or fallback.
long long ReadSettingsInteger(const std::string& path, const std::string& section,
                              const std::string& key, long long fallback);

// "<common data folder>/NXR/Lexora/Lexorium.ini" (temporary folder when the
// system cannot tell the common data folder).
std::string DefaultSettingsFilePath();

}  // namespace nxr::server
