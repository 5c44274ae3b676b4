#pragma once
// Where the agent finds its configuration: three values of the machine's
// registry key (read only) and the settings file one of them names (read
// only, afresh at every schedule build and every pass).
//
// All functions may be called from any thread; none keeps state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine/TLocationInfo.h"
#include "agent/shell/TUpdateSettings.h"

namespace nxr::shell {

inline constexpr std::string_view kIniFileValue = "IniFile";
inline constexpr std::string_view kInstallPathValue = "Install Path";

// Fills the paths of a pass from the registry. UpgradesFolder, PartsFolder
// (created with its parents; a failure is left to the pass that writes
// there), DbStateFile, DownloadStateFile and UpgradeCommandFile are set
// before IniFile is read, so they hold even when IniFile is missing.
// PartsFolder lies in tempFolder when that, trimmed, is not empty and exists
// and its "InParts" is this user's alone (platform::EnsurePrivateFolder: made
// so when missing; one that is not is refused with a line on stderr), else in
// the upgrades folder. LogFile is left alone. False when the key
// cannot be opened or "UpgradesFolder" or "IniFile" is empty.
bool BuildLocations(engine::TLocationInfo& info, const std::string& tempFolder);

// UpgradesFolder read afresh from the registry, with a path delimiter, plus
// "downloadstate.log" (what BuildLocations puts in DownloadStateFile); empty
// when the key or value is missing or empty.
std::string DownloadStateFilePath();

// The program's path with its extension replaced by ".log".
std::string LogFileFor(const std::string& programPath);

// "Install Path" + "Client" + "Corvina.exe"; empty when the value is missing
// or empty.
std::string ClientProgramPath();

// Integer key: decimal, or hexadecimal after "$" or "0x"; anything else, a
// missing file, section or key gives the default. A blank iniFile gives the
// default without touching any file.
std::int32_t ReadSettingsInt(const std::string& iniFile, const std::string& section,
                             const std::string& key, std::int32_t defaultValue);
// String key; the default when missing.
std::string ReadSettingsString(const std::string& iniFile, const std::string& section,
                               const std::string& key, const std::string& defaultValue = {});

// Mode and Enabled from [AutoUpdate] enabled and [AutoUpdateApp] enabled.
struct TModeChoice {
  std::uint8_t Mode;
  bool Enabled;
};
TModeChoice ModeFor(std::int32_t autoUpdate, std::int32_t autoUpdateApp);

// Kilobytes per second as text in a locale whose decimal separator is given,
// rounded up to a whole number and multiplied by 1024. 0 for a text that is
// not a number, a product that does not fit 32 bits, and a negative rate.
std::int32_t ParseBandwidthLimit(std::string_view text, char decimalSeparator);

// Why a settings file that is there cannot be read by this process (no read
// permission for its account, no regular file); nullopt when it can be read,
// and for a blank name or a missing file, which simply mean the defaults.
std::optional<std::string> SettingsFileProblem(const std::string& iniFile);

// Reads the settings record from the file; the proxy record is cleared, then
// filled, and hung into the record. A missing file gives every default.
// So does a file that is there but cannot be read, and that is an error of
// the installation: a line on stderr (the journal, for the service) says so
// each time, since the agent would otherwise work without its proxy and
// schedule and nobody would learn why.
// BandwidthLimit is read in the user's locale.
void ReadUpdateSettings(const std::string& iniFile, TUpdateSettings& settings,
                        engine::TProxyParams& proxy);
// The same with a given decimal separator (tools, tests).
void ReadUpdateSettings(const std::string& iniFile, TUpdateSettings& settings,
                        engine::TProxyParams& proxy, char decimalSeparator);

}  // namespace nxr::shell
