#include "agent/shell/AgentSettings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "agent/engine/Common.h"
#include "agent/engine/TextUtil.h"
#include "agent/shell/PasswordScramble.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/Locale.h"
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

bool BuildLocations(engine::TLocationInfo& info, const std::string& tempFolder) {
  const auto upgrades = ClientValue(engine::kUpgradesFolderValue);
  if (!upgrades || upgrades->empty()) return false;
  info.UpgradesFolder = WithDelimiter(*upgrades);

  const std::string temp(engine::TrimBlanks(tempFolder));
  const std::string inParts = std::string("InParts") + platform::kPathDelimiter;
  info.PartsFolder.clear();
  if (!temp.empty() && platform::DirectoryExists(temp)) {
    // A tray's parts folder is the user's alone: no other user of the machine
    // may place links or files among the parts, or keep the user out of it.
    const std::string parts = WithDelimiter(temp) + inParts;
    std::string refusal;
    if (platform::EnsurePrivateFolder(parts, refusal)) {
      info.PartsFolder = parts;
    } else {
      std::fprintf(stderr, "NXUpdApp: partial downloads go to the upgrades folder, not to %s: %s\n",
                   parts.c_str(), refusal.c_str());
      std::fflush(stderr);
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
  info.IniFile = *ini;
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
    std::fprintf(stderr, "NXUpdApp: error: %s; every setting takes its default (no proxy, automatic schedule)\n",
                 problem->c_str());
    std::fflush(stderr);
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
