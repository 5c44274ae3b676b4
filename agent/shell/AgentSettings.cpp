#include "agent/shell/AgentSettings.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "agent/engine/RegistrySettings.h"
#include "agent/engine/store/StateFiles.h"
#include "agent/engine/base/TextUtil.h"
#include "agent/shell/PasswordScramble.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/Locale.h"
#include "platform/ProgramLog.h"
#include "platform/ProfileFile.h"
#include "platform/Registry.h"

namespace nxr::shell {

namespace {

bool EndsWithDelimiter(const std::string& path) {
  return !path.empty() && (path.back() == platform::kPathDelimiter || path.back() == '/');
}

std::string WithDelimiter(std::string path) {
  if (!EndsWithDelimiter(path)) path += platform::kPathDelimiter;
  return path;
}

std::optional<std::string> ClientValue(std::string_view name) {
  return platform::ReadRegistryString(engine::kClientRegistryKey, name);
}

}  // namespace

namespace {

void SettingsLine(const std::string& text) { platform::WriteLogLine("NXUpdApp: " + text); }

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The service's folders: the upgrades folder and its "InParts" are the
// service's own before anything is written there (platform::EnsureServiceFolder).
bool EnsureServiceFolders(const engine::TLocationInfo& info, std::vector<platform::FolderHold>* holds) {
  if (holds) holds->clear();
  std::string note;
  // Missing folders above are made open to read, never to write (whatever
  // the umask); the folder itself is checked.
  const std::string upgrades = info.UpgradesFolder.substr(0, info.UpgradesFolder.size() - 1);
  if (const std::string above = FolderOf(upgrades); !above.empty()) platform::CreateProtectedDirectories(above);
  const bool upgradesFit = platform::EnsureServiceFolder(info.UpgradesFolder, platform::ServiceFolderUse::Kept, note);
  if (!note.empty()) SettingsLine("upgrades folder: " + note);
  if (!upgradesFit) return false;
  const bool partsFit = platform::EnsureServiceFolder(info.PartsFolder, platform::ServiceFolderUse::Scratch, note);
  if (!note.empty()) SettingsLine("parts folder: " + note);
  if (!partsFit || !holds) return partsFit;
  // Held from here on, so that neither path can be turned elsewhere while
  // the passes work in them.
  for (const std::string* folder : {&info.UpgradesFolder, &info.PartsFolder}) {
    platform::FolderHold hold(*folder);
    if (!hold.Held()) {
      SettingsLine(*folder + " is refused: it cannot be held as the folder it was checked to be");
      holds->clear();
      return false;
    }
    holds->push_back(std::move(hold));
  }
  return true;
}

// The settings file as the service may use it: one that an administrator
// wrote (nobody else may write it, nor its folder); any other is ignored
// with an error line, and every setting takes its default.
std::string ServiceSettingsFile(const std::string& iniFile) {
  if (!platform::FileExists(iniFile)) return iniFile;
  std::string note;
  const std::string folder = FolderOf(iniFile);
  const bool folderFit =
      folder.empty() || platform::EnsureServiceFolder(folder, platform::ServiceFolderUse::Settings, note);
  if (!note.empty()) SettingsLine("settings folder: " + note);
  std::string refusal;
  if (folderFit && platform::IsAdministratorsFile(iniFile, refusal)) return iniFile;
  SettingsLine("error: the settings file " + iniFile + " is ignored, every setting takes its default: " +
               (folderFit ? refusal : std::string("its folder is refused")));
  return {};
}

}  // namespace

bool BuildLocations(engine::TLocationInfo& info, const std::string& tempFolder, TFolderOwner owner,
                    std::vector<platform::FolderHold>* holds) {
  const auto upgrades = ClientValue(engine::kUpgradesFolderValue);
  if (!upgrades || upgrades->empty()) return false;
  info.UpgradesFolder = WithDelimiter(*upgrades);

  const std::string temp(engine::TrimBlanks(tempFolder));
  const std::string inParts = std::string("InParts") + platform::kPathDelimiter;
  info.PartsFolder.clear();
  if (owner == TFolderOwner::Service) {
    info.PartsFolder = info.UpgradesFolder + inParts;
    if (!EnsureServiceFolders(info, holds)) {
      // Nothing is written through a folder that is refused.
      info.UpgradesFolder.clear();
      info.PartsFolder.clear();
      return false;
    }
  } else if (!temp.empty() && platform::DirectoryExists(temp)) {
    // A tray's parts folder is the user's alone: no other user of the machine
    // may place links or files among the parts, or keep the user out of it.
    const std::string parts = WithDelimiter(temp) + inParts;
    std::string refusal;
    if (platform::EnsurePrivateFolder(parts, refusal)) {
      info.PartsFolder = parts;
    } else {
      SettingsLine("partial downloads go to the upgrades folder, not to " + parts + ": " + refusal);
    }
  }
  if (info.PartsFolder.empty()) {
    info.PartsFolder = info.UpgradesFolder + inParts;
    platform::CreateDirectories(info.PartsFolder);
  }

  info.DbStateFile = info.UpgradesFolder + "dbstate.xml";
  info.DownloadStateFile = info.UpgradesFolder + "downloadstate.log";
  info.UpgradeCommandFile = info.UpgradesFolder + "upgradecomm.log";

  const auto ini = ClientValue(kIniFileValue);
  if (!ini || ini->empty()) return false;
  info.IniFile = owner == TFolderOwner::Service ? ServiceSettingsFile(*ini) : *ini;

  // Signed updates: the keys, and where this installation keeps the last
  // sequence number it accepted (a service: a folder only it writes; a
  // tray: the user's own). Without a place for it the downloaders refuse
  // the pass rather than go on unchecked.
  engine::ReadTrustSettings(info);
  info.TrustStateFile.clear();
  if (engine::TrustWanted(info.TrustSettings())) {
    std::string refusal;
    // The service's is its own fixed folder, wherever its settings file lies
    // (or whether it is used at all); held with its other folders.
    auto folder = owner == TFolderOwner::Service ? platform::ServiceStateFolder(refusal)
                                                 : platform::PrivateTempFolder(refusal);
    if (folder && owner == TFolderOwner::Service) {
      if (!refusal.empty()) SettingsLine("trust state folder: " + refusal);
      if (holds) {
        platform::FolderHold hold(*folder);
        if (hold.Held()) {
          holds->push_back(std::move(hold));
        } else {
          refusal = *folder + " is refused: it cannot be held as the folder it was checked to be";
          folder.reset();
        }
      }
    }
    if (folder)
      info.TrustStateFile = *folder + std::string(engine::kTrustStateName);
    else
      SettingsLine("error: no folder for the trust state of signed updates: " + refusal);
  }
  return true;
}

std::string DownloadStateFilePath() {
  const auto upgrades = ClientValue(engine::kUpgradesFolderValue);
  if (!upgrades || upgrades->empty()) return {};
  return WithDelimiter(*upgrades) + "downloadstate.log";
}

std::string LogFileFor(const std::string& programPath) {
  const std::size_t slash = programPath.find_last_of("/\\");
  const std::size_t dot = programPath.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return programPath + ".log";
  return programPath.substr(0, dot) + ".log";
}

std::string ClientProgramPath() {
  const auto install = ClientValue(kInstallPathValue);
  if (!install || install->empty()) return {};
  return WithDelimiter(*install) + "Client" + platform::kPathDelimiter + "Corvina.exe";
}

std::int32_t ReadSettingsInt(const std::string& iniFile, const std::string& section,
                             const std::string& key, std::int32_t defaultValue) {
  if (engine::TrimBlanks(iniFile).empty()) return defaultValue;
  const auto text = platform::ReadProfileString(iniFile, section, key);
  if (!text) return defaultValue;
  return engine::ParseInt32(*text).value_or(defaultValue);
}

std::string ReadSettingsString(const std::string& iniFile, const std::string& section,
                               const std::string& key, const std::string& defaultValue) {
  if (engine::TrimBlanks(iniFile).empty()) return defaultValue;
  return platform::ReadProfileString(iniFile, section, key).value_or(defaultValue);
}

TModeChoice ModeFor(std::int32_t autoUpdate, std::int32_t autoUpdateApp) {
  TModeChoice c{kModeChoose, autoUpdate == 1 || autoUpdateApp == 1};
  if (autoUpdate == 1 && autoUpdateApp == 0) c.Mode = kModeHttp;
  else if (autoUpdate == 0 && autoUpdateApp == 1) c.Mode = kModeXml;
  return c;
}

std::int32_t ParseBandwidthLimit(std::string_view text, char decimalSeparator) {
  const std::string_view t = engine::TrimBlanks(text);
  // Only the forms of a decimal number: sign, digits, the locale's separator,
  // an exponent. from_chars alone would also take "inf", "nan" and a point.
  std::string s;
  bool digit = false;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      digit = true;
      s += c;
    } else if (c == decimalSeparator) {
      s += '.';
    } else if (c == '+' || c == '-' || c == 'e' || c == 'E') {
      s += c;
    } else {
      return 0;
    }
  }
  if (!digit) return 0;
  const char* begin = s.data();
  if (*begin == '+') ++begin;
  double v = 0;
  const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
  const double product = std::ceil(v) * 1024.0;
  if (product < 0 || product > static_cast<double>(std::numeric_limits<std::int32_t>::max())) return 0;
  return static_cast<std::int32_t>(product);
}

std::optional<std::string> SettingsFileProblem(const std::string& iniFile) {
  if (engine::TrimBlanks(iniFile).empty() || !platform::FileExists(iniFile)) return std::nullopt;
  if (platform::ReadRegularFile(iniFile)) return std::nullopt;
  return "the settings file " + iniFile + " is there but cannot be read by the account " + platform::UserName() +
         " (no regular file, or its owner, group or mode keep this account out)";
}

void ReadUpdateSettings(const std::string& iniFile, TUpdateSettings& settings,
                        engine::TProxyParams& proxy) {
  ReadUpdateSettings(iniFile, settings, proxy, platform::UserDecimalSeparator());
}

void ReadUpdateSettings(const std::string& iniFile, TUpdateSettings& settings,
                        engine::TProxyParams& proxy, char decimalSeparator) {
  if (const auto problem = SettingsFileProblem(iniFile)) {
    SettingsLine("error: " + *problem + "; every setting takes its default (no proxy, automatic schedule)");
  }
  auto integer = [&](const char* section, const char* key, std::int32_t def) {
    return ReadSettingsInt(iniFile, section, key, def);
  };
  auto text = [&](const char* section, const char* key) {
    return ReadSettingsString(iniFile, section, key);
  };

  proxy.Clear();
  proxy.UseProxy = integer("ProxyParams", "useproxy", 0) == 1;
  proxy.Server = text("ProxyParams", "server");
  proxy.Port = integer("ProxyParams", "port", 80);
  proxy.Username = text("ProxyParams", "username");
  proxy.Password = PasswordFromStoredValue(text("ProxyParams", "password"));
  proxy.UseSysProxy = integer("SysProxyParams", "useproxy", 0) == 1;
  proxy.SysServer = text("SysProxyParams", "server");
  proxy.SysPort = integer("SysProxyParams", "port", 80);

  const TModeChoice mode = ModeFor(integer("AutoUpdate", "enabled", 1), integer("AutoUpdateApp", "enabled", 1));
  settings.Mode = mode.Mode;
  settings.Enabled = mode.Enabled;
  settings.Proxy = &proxy;
  settings.BandwidthLimit =
      ParseBandwidthLimit(ReadSettingsString(iniFile, "HTTP", "BandwidthLimit", "0"), decimalSeparator);
  settings.IgnoreState = integer("UpdateItem", "IgnoreState", 0) == 1;
  settings.IntervalHours = integer("UpdateInterval", "Hour", 0);
  settings.IntervalMinutes = integer("UpdateInterval", "Min", 0);
}

}  // namespace nxr::shell
