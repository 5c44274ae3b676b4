/*
 * Builds the server configuration from registry values, from a fallback "Registry.ini" beside the
 * program and from the settings file, folding every problem into one state code instead of
 * throwing. LoadServerConfiguration picks the folders and the settings path and vets the settings
 * file with SettingsFileUsable before reading anything from it. Each of its paths calls
 * LoadExchangeSettings, from the file or with defaults, so the exchange key and texts are always
 * filled. EnsureSettingsFile runs later on the loaded configuration and refuses a configuration
 * whose file was refused.
 */
#include "ServerConfiguration.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/ProfileFile.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "server/core/ExchangeSettings.h"
#include "server/core/ServerLog.h"

namespace nxr::server {
namespace {

constexpr const char* kServerKey = "SOFTWARE\\Nexarel\\ИСС КОРВИНА";

// True for the empty string too, so a missing value and one of only spaces or tabs are treated
// alike.
bool IsBlank(const std::string& s) {
  return s.find_first_not_of(" \t") == std::string::npos;
}

bool IsDelimiter(char c) {
  return c == platform::kPathDelimiter || c == '/' || c == '\\';
}

// Any of the three accepted delimiters counts as already present, so "C:\Data" and "C:\Data\" both
// end up as "C:\Data\".
std::string WithDelimiter(std::string folder) {
  if (folder.empty() || !IsDelimiter(folder.back())) folder += platform::kPathDelimiter;
  return folder;
}

// A registry value when given (not blank), else the fallback file's value.
// A folder that neither names stays empty, so the existence check reports it missing.
std::string PickFolder(const std::string& registryValue, const std::string& fallback) {
  if (!IsBlank(registryValue)) return WithDelimiter(registryValue);
  if (!IsBlank(fallback)) return WithDelimiter(fallback);
  return {};
}

std::string ReadRegistry(const char* value) {
  return platform::ReadRegistryString(kServerKey, value).value_or("");
}

// Folder part and file-name part of a path; either may be empty.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  std::size_t pos = path.find_last_of("/\\");
#ifdef _WIN32
  // A drive prefix such as "C:file.ini" is split after the colon when the path has no slash.
  if (pos == std::string::npos) pos = path.find_last_of(':');
#endif
  // With no separator the whole text is the file name and the folder is empty, which
  // LoadServerConfiguration treats as a missing settings folder.
  if (pos == std::string::npos) return {"", path};
  return {path.substr(0, pos + 1), path.substr(pos + 1)};
}

// The integer forms a settings file may hold: decimal, "$" or "0x" hex.
bool ParseInteger(const std::string& text, long long& out) {
  // Surrounding spaces and tabs are trimmed and a sign comes before any prefix, so " -0x10 " gives
  // -16 and "$1F" gives 31.
  std::size_t b = text.find_first_not_of(" \t");
  std::size_t e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  std::string t = text.substr(b, e - b + 1);
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.erase(0, 1);
  }
  // A bare "0x" is no prefix (its size must exceed 2), so it stays decimal and fails on the 'x'.
  int base = 10;
  if (!t.empty() && t[0] == '$') {
    base = 16;
    t.erase(0, 1);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.erase(0, 2);
  }
  // At most 15 digits keeps v in range: 15 hexadecimal digits need 60 bits, and 15 decimal digits
  // stay below 2^50.
  if (t.empty() || t.size() > 15) return false;
  long long v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * base + d;
  }
  out = neg ? -v : v;
  return true;
}

// One IPv4 address, four decimal parts of 0..255 (one to three digits each),
// written back without leading zeros; nullopt for anything else.
std::optional<std::string> CanonicalIPv4(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
      out += '.';
    }
    std::size_t digits = 0;
    unsigned value = 0;
    // Reading stops after a fourth digit, so the check below rejects a part like "0255", and value
    // never exceeds 9999.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    out += std::to_string(value);
  }
  // Trailing text, such as ":80" or a fifth part, rejects the whole entry.
  if (at != text.size()) return std::nullopt;
  return out;
}

// Reads [Security] AllowSetDatabaseFrom of a settings file that may be used.
void LoadSetDatabaseFrom(ServerConfiguration& c) {
  const auto text = platform::ReadProfileString(c.settingsFile, "Security", "AllowSetDatabaseFrom");
  if (!text || IsBlank(*text)) return;
  std::vector<std::string> refused;
  // The restriction is switched on before parsing, so a list of refused entries leaves
  // setDatabaseFrom empty and refuses every sender.
  c.setDatabaseRestricted = true;
  c.setDatabaseFrom = ParseAddressList(*text, refused);
  for (const std::string& entry : refused) {
    // An address that cannot be read lets nobody in: the list is never
    // widened by a mistake in it.
    LogLine("settings: [Security] AllowSetDatabaseFrom: \"" + platform::Utf8FromNative(entry.substr(0, 64)) +
            "\" is no IPv4 address and lets nobody in; state code 143");
    // This is set once per refused entry, with the same value each time.
    c.stateCode = kStateSettingsUnreadable;
  }
  std::string listed;
  for (const std::string& a : c.setDatabaseFrom) listed += (listed.empty() ? "" : ", ") + a;
  LogLine("settings: the database location (command 134) may be set only from " +
          (listed.empty() ? std::string("no address") : listed));
}

}  // namespace

std::vector<std::string> ParseAddressList(const std::string& text, std::vector<std::string>& refused) {
  std::vector<std::string> addresses;
  // refused is emptied first, so it reports only the entries of this text.
  refused.clear();
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t begin = text.find_first_not_of(" \t,;", at);
    if (begin == std::string::npos) break;
    std::size_t end = text.find_first_of(" \t,;", begin);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(begin, end - begin);
    if (auto address = CanonicalIPv4(entry))
      addresses.push_back(std::move(*address));
    else
      refused.push_back(entry);
    at = end;
  }
  return addresses;
}

bool MaySetDatabaseLocation(const ServerConfiguration& config, const std::string& peer) {
  if (!config.setDatabaseRestricted) return true;
  // The comparison is exact text against the canonical forms, so a peer matches only when it is
  // written without leading zeros, and an empty peer matches no entry.
  for (const std::string& a : config.setDatabaseFrom)
    if (a == peer) return true;
  return false;
}

bool SettingsFileUsable(const std::string& path, std::string& refusal, std::string& note) {
  refusal.clear();
  note.clear();
  const std::string folder = SplitPath(path).first;
  // A folder that does not exist yet is not checked; the path is then judged only by what is at
  // it.
  if (!folder.empty() && platform::DirectoryExists(folder) &&
      !platform::EnsureServiceFolder(folder, platform::ServiceFolderUse::Settings, note)) {
    refusal = "its folder is refused: " + note;
    // The folder message moves into refusal, so the caller does not also log it as something done
    // to the folder.
    note.clear();
    return false;
  }
  // Anything at all at the path counts, a link to nowhere included: only a
  // regular file of the administrators' or this account's is read.
  if (!platform::PathPresent(path)) return true;
  return platform::IsAdministratorsFile(path, refusal);
}

long long ReadSettingsInteger(const std::string& path, const std::string& section,
                              const std::string& key, long long fallback) {
  auto text = platform::ReadProfileString(path, section, key);
  long long v;
  // The fallback covers both an absent key and text that ParseInteger rejects.
  return text && ParseInteger(*text, v) ? v : fallback;
}

std::string DefaultSettingsFilePath() {
  // With a common data folder "/srv/data" and "/" as the delimiter, the result is
  // "/srv/data/NXR/Lexora/Lexorium.ini".
  std::string base = platform::CommonAppDataFolder().value_or(platform::TempFolder());
  base = WithDelimiter(base);
  const char d = platform::kPathDelimiter;
  return base + "NXR" + d + "Lexora" + d + "Lexorium.ini";
}

ServerConfiguration LoadServerConfiguration(const ConfigurationSources& sources) {
  ServerConfiguration c;
  std::string fallbackIni, fallbackData, fallbackUsers;
  // These values are only fallbacks; a registry value that is not blank always wins.
  if (sources.readRegistryIni) {
    const std::string file = platform::ProgramFolder() + "Registry.ini";
    fallbackIni = platform::ReadProfileString(file, "Server", "Ini").value_or("");
    fallbackData = platform::ReadProfileString(file, "Server", "Data").value_or("");
    fallbackUsers = platform::ReadProfileString(file, "Server", "Users").value_or("");
  }

  c.stateCode = kStateSound;
  c.databaseLocation.clear();
  c.firstPort = kDefaultFirstPort;

  c.computerName = platform::ComputerName().value_or("localhost");
  if (!IsBlank(c.computerName)) {
    if (auto ip = platform::ResolveFirstIPv4(c.computerName)) c.ipAddress = *ip;
  }

  const std::string regData = ReadRegistry("Data");
  const std::string regUsers = ReadRegistry("Users");
  const std::string regIni = ReadRegistry("ini");

  c.usersFolder = PickFolder(regUsers, fallbackUsers);
  c.dataFolder = PickFolder(regData, fallbackData);
  // Unlike the folders, the settings path gets no trailing delimiter, and a blank choice leaves it
  // empty.
  c.settingsFile = !IsBlank(regIni) ? regIni : fallbackIni;

  // Only the first problem sets the code: a missing users folder masks a missing data folder, and
  // either masks a missing settings folder. Code 143 below overrides them all.
  if (!platform::DirectoryExists(c.usersFolder)) c.stateCode = kStateUsersFolderMissing;
  if (!platform::DirectoryExists(c.dataFolder) && c.stateCode == kStateSound)
    c.stateCode = kStateDataFolderMissing;

  auto [folder, name] = SplitPath(c.settingsFile);
  const bool folderExists = folder.empty() ? false : platform::DirectoryExists(folder);
  // Without an existing folder and a file name, nothing is read or written, and the exchange
  // settings take defaults.
  if (!folderExists || name.empty()) {
    if (c.stateCode == kStateSound) c.stateCode = kStateSettingsFolderMissing;
    LoadExchangeSettings(c, "");
    return c;
  }

  // The settings file decides the exchange key, the client texts and the
  // address listened on: one that others could have written or planted is
  // not read at all, and never written either.
  std::string refusal, note;
  const bool usable = SettingsFileUsable(c.settingsFile, refusal, note);
  if (!note.empty()) LogLine("settings: settings folder: " + platform::Utf8FromNative(note));
  if (!usable) {
    LogLine("settings: error: the settings file \"" + platform::Utf8FromNative(c.settingsFile) +
            "\" is ignored, every setting takes its default, state code 143: " + platform::Utf8FromNative(refusal));
    c.settingsRefused = true;
    c.stateCode = kStateSettingsUnreadable;
    LoadExchangeSettings(c, "");
    return c;
  }

  if (platform::FileExists(c.settingsFile)) {
    // An existing file that cannot be opened for writing is not read at all.
    if (!platform::CanOpenExistingForWriting(c.settingsFile)) {
      c.stateCode = kStateSettingsUnreadable;
      LoadExchangeSettings(c, "");
      return c;
    }
    long long port = ReadSettingsInteger(c.settingsFile, "TCP", "PORT", c.firstPort);
    // A port outside 1..0xFFFD keeps the current value; for example, 70000 leaves 31560.
    if (port > 0 && port < 0xFFFE) c.firstPort = static_cast<std::uint16_t>(port);
    (void)ReadSettingsInteger(c.settingsFile, "TCP", "NT_SERVER", 0);
    // An absent DBFILE key gives "*", unlike the empty location kept when no file is read.
    c.databaseLocation = platform::ReadProfileString(c.settingsFile, "DB", "DBFILE").value_or("*");
    LoadExchangeSettings(c, c.settingsFile);
    // The restriction is read only from a file that was vetted and opened, so every other path
    // leaves every sender allowed.
    LoadSetDatabaseFrom(c);
  } else {
    // A missing but usable file is created with the default port and NT_SERVER=1. A failed write
    // only sets code 143.
    if (!platform::WriteProfileValue(c.settingsFile, "TCP", "PORT",
                                      std::to_string(kDefaultFirstPort)) ||
        !platform::WriteProfileValue(c.settingsFile, "TCP", "NT_SERVER", "1")) {
      c.stateCode = kStateSettingsUnreadable;
    }
    LoadExchangeSettings(c, "");
  }
  return c;
}

void EnsureSettingsFile(ServerConfiguration& config) {
  if (config.settingsRefused) throw std::runtime_error("the settings file is refused");
  // An existing configured file is kept even when it is not at the default path.
  if (platform::FileExists(config.settingsFile)) return;
  config.settingsFile = DefaultSettingsFilePath();
  auto [folder, name] = SplitPath(config.settingsFile);
  if (!platform::CreateDirectories(folder))
    throw std::runtime_error("cannot create the folder of the settings file");
  std::string refusal, note;
  // The check runs after the folder exists, so the folder rules of SettingsFileUsable always apply
  // to the default path.
  const bool usable = SettingsFileUsable(config.settingsFile, refusal, note);
  if (!note.empty()) LogLine("settings: settings folder: " + platform::Utf8FromNative(note));
  if (!usable) {
    config.settingsRefused = true;
    throw std::runtime_error("the settings file " + platform::Utf8FromNative(config.settingsFile) +
                             " is refused: " + platform::Utf8FromNative(refusal));
  }
  // An existing default file is left unchanged; only a missing one is created, holding an empty
  // [DB] section.
  if (platform::FileExists(config.settingsFile)) return;
  if (!platform::WriteFileAtomic(config.settingsFile, "[DB]\r\n"))
    throw std::runtime_error("cannot create the settings file");
}

}  // namespace nxr::server
