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
#include <vector>

#include "agent/engine/TLocationInfo.h"
#include "agent/shell/TUpdateSettings.h"
#include "platform/Folders.h"

namespace nxr::shell {

inline constexpr std::string_view kIniFileValue = "IniFile";
// The name of the agent's service.
inline constexpr const char* kUpdServiceName = "LexoraUpdSvc";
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
//
// For the service (TFolderOwner::Service) tempFolder is not used: the
// upgrades folder (platform::ServiceFolderUse::Kept) and its "InParts"
// (Scratch) must be the service's own (platform::EnsureServiceFolder: made
// so, moved aside and made afresh, or their rights set anew, with a line on
// stderr); when either is refused, false with UpgradesFolder and PartsFolder
// empty. A settings file that exists but that an administrator did not write
// alone (platform::IsAdministratorsFile), or whose folder others may write
// and this process cannot mend, is ignored with an error line on stderr:
// IniFile is then empty, so every setting takes its default.
// With holds, the service's folders (the upgrades and parts folders, and
// with signed updates its trust state folder) are held (platform::FolderHold,
// replacing what holds had) once they are checked, so that their paths keep
// leading to them until the holds are let go; a folder that cannot be held
// is refused as above.
enum class TFolderOwner { User, Service };
bool BuildLocations(engine::TLocationInfo& info, const std::string& tempFolder,
                    TFolderOwner owner = TFolderOwner::User, std::vector<platform::FolderHold>* holds = nullptr);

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
