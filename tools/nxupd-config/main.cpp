// nxupd-config: the settings of the update agent from the outside. Writes the
// scrambled proxy password into the settings file and commands into the
// control file the way the agent reads them, shows the settings record and
// the schedule the agent's worker would build from them, and reports the
// agent's health for monitoring systems.
//
//   nxupd-config set-proxy-password [--ini FILE] [--from-file FILE]
//   nxupd-config show [--ini FILE] [--next N]
//   nxupd-config command CODE [--user DOMAIN\USER] [--control-file FILE]
//   nxupd-config status [--json] [--prometheus FILE] [--max-age HOURS]
//                       [--expiry-warning DAYS] [--upgrades DIR] [--trust-state FILE]
//     (Status.h: exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN or bad options)
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "agent/engine/RegistrySettings.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "agent/engine/trust/TTrustChain.h"
#include "agent/engine/trust/TTrustSettings.h"
#include "agent/engine/trust/TTrustKeys.h"
#include "agent/engine/base/TextUtil.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/ControlFile.h"
#include "agent/shell/PasswordScramble.h"
#include "agent/shell/WorkerSchedule.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/Locale.h"
#include "platform/LogonUser.h"
#include "platform/ProfileFile.h"
#include "platform/Registry.h"
#include "platform/TerminalInput.h"
#include "tools/nxupd-config/Installation.h"
#include "tools/nxupd-config/Status.h"

namespace {

using namespace nxr;

// A separate type for expected user-facing failures. main catches them as std::exception and
// prints the message.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The settings file: the option, else the registry's "IniFile".
std::string SettingsFile(const std::string& option) {
  // The option takes precedence. An empty registry value is treated like a missing one.
  if (!option.empty()) return option;
  auto ini = platform::ReadRegistryString(engine::kClientRegistryKey, shell::kIniFileValue);
  if (!ini || ini->empty())
    throw Failure("no settings file: the registry has no IniFile value; give --ini FILE");
  return *ini;
}

std::string ReadPassword(const std::string& fromFile) {
  if (!fromFile.empty()) {
    // Only the first line is used, with a trailing CR removed for CRLF files. An empty first line
    // gives an empty password, which clears the stored value.
    auto bytes = platform::ReadWholeFile(fromFile);
    if (!bytes) throw Failure("cannot read " + fromFile);
    std::string line = bytes->substr(0, bytes->find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  // Input that is not a terminal is refused; only --from-file reads the password without an
  // interactive prompt.
  if (!platform::StdinIsTerminal())
    throw Failure("standard input is not a terminal; give the password with --from-file FILE");
  auto first = platform::ReadLineWithoutEcho("Proxy password: ");
  if (!first) throw Failure("no password read");
  auto second = platform::ReadLineWithoutEcho("Once more: ");
  // A mismatch or a failed second read throws before anything is written.
  if (!second || *second != *first) throw Failure("the two entries differ; nothing written");
  return *first;
}

int SetProxyPassword(const std::string& iniOption, const std::string& fromFile) {
  // The settings file is resolved before the prompt, so a missing IniFile fails without asking for
  // the password.
  const std::string ini = SettingsFile(iniOption);
  const std::string password = ReadPassword(fromFile);
  // The value is stored scrambled by shell::StoredPasswordValue under the ProxyParams section, key
  // "password".
  if (!platform::WriteProfileValue(ini, "ProxyParams", "password", shell::StoredPasswordValue(password)))
    throw Failure("cannot write " + ini);
  std::cerr << "proxy password " << (password.empty() ? "cleared" : "set") << " in " << ini << "\n";
  return 0;
}

const char* ModeName(std::uint8_t mode) {
  switch (mode) {
    case shell::kModeXml: return "0 (XML downloader)";
    case shell::kModeHttp: return "1 (HTTP downloader)";
    // Every mode other than kModeXml and kModeHttp prints as 2.
    default: return "2 (chosen at each pass)";
  }
}

// The signed-update set-up: the keys, and the trust state of the service
// and of this user's tray.
void ShowTrust(const std::string& keysText) {
  std::cout << "signed updates\n";
  engine::TTrustKeys keys;
  std::string why;
  // A key text that cannot be parsed is reported as refusing every pass.
  if (!keys.Parse(keysText, why)) {
    std::cout << "  keys              UpdateKeys cannot be read (" << why << "): every pass is refused\n";
  } else if (keys.Empty()) {
    // With no configured keys, the wording depends on whether built-in root keys exist.
    std::cout << (engine::MakerRootKeys().Empty() ? "  keys              none: the site is used unchecked\n"
                                                  : "  keys              none configured besides the built-in ones\n");
  } else {
    for (const auto& k : keys.Keys()) std::cout << "  key               " << k.Id << "  " << k.Base64() << "\n";
  }
  for (const auto& k : engine::MakerRootKeys().Keys())
    std::cout << "  built-in key      " << k.Id << "  " << k.Base64() << "\n";
  // The check settings come from the same key text, through the same TrustSettingsFromRegistry
  // that status uses.
  const engine::TTrustSetup setup = engine::SetUpTrust(config::TrustSettingsFromRegistry(keysText));
  // When checking is off and there are no built-in keys, no check line is printed.
  if (!setup.Error.empty())
    std::cout << "  check             " << setup.Error << ": every pass is refused\n";
  else if (!setup.Checked && !engine::MakerRootKeys().Empty())
    std::cout << "  check             OFF (UpdateChecks): the site is used unchecked\n";
  else if (setup.Checked)
    std::cout << "  check             " << setup.Initial.RootThreshold << " of " << setup.Initial.RootKeys.Keys().size()
              << " keys must sign" << (setup.PinnedSite.empty() ? std::string() : ", site " + setup.PinnedSite + " only")
              << "\n";
  for (const auto& [who, path] : config::TrustStateFiles()) {
    std::string why;
    const auto state = engine::ReadTrustState(path, why, false);
    std::cout << "  trust state of " << who << " (" << path << "): ";
    if (!state)
      std::cout << "unreadable: " << why << "\n";
    else if (state->Sequence == 0 && state->RootVersion == 0)
      std::cout << "no signed manifest accepted yet\n";
    else
      std::cout << "root version " << state->RootVersion << (state->Site.empty() ? "" : ", site " + state->Site)
                << ", last accepted sequence " << state->Sequence
                << (state->Expires ? ", its manifest expires " + engine::FormatUtc(state->Expires) : std::string())
                << "\n";
  }
}

int Show(const std::string& iniOption, int dueCount) {
  // The registry values as they are: showing must not create the parts folder.
  const std::string upgrades = config::RegistryValue(engine::kUpgradesFolderValue);
  const std::string registryIni = config::RegistryValue(shell::kIniFileValue);
  // --ini changes which file is shown, but "passes can run" tests the registry's IniFile, because
  // that is the value the agent reads.
  const std::string ini = iniOption.empty() ? registryIni : iniOption;
  const std::string controlFile = engine::GetControlFilePath();
  const std::string client = shell::ClientProgramPath();
  std::cout << "registry\n"
            << "  upgrades folder   " << (upgrades.empty() ? "(missing)" : upgrades) << "\n"
            << "  settings file     " << (ini.empty() ? "(missing)" : ini) << "\n"
            << "  control file      " << (controlFile.empty() ? "(none)" : controlFile) << "\n"
            << "  client program    " << (client.empty() ? "(none)" : client) << "\n"
            << "  passes can run    "
            << (!upgrades.empty() && !registryIni.empty() ? "yes" : "no (a pass reports missing registry values)")
            << "\n";

  engine::TProxyParams proxy;
  shell::TUpdateSettings s;
  shell::ReadUpdateSettings(ini, s, proxy);
  // Without an SN value the installation number is 0, which selects random parity below.
  const std::int32_t sn = shell::ReadSettingsInt(ini, "SN", "value", 0);
  const auto problem = shell::SettingsFileProblem(ini);
  // A missing file and an unreadable file are reported separately; in both cases the values shown
  // are defaults.
  std::cout << "settings"
            << (ini.empty() || !platform::FileExists(ini) ? " (file missing: defaults)"
                : problem                                 ? " (file unreadable: defaults)"
                                                          : "")
            << "\n"
            << "  mode              " << ModeName(s.Mode) << "\n"
            << "  enabled           " << (s.Enabled ? "yes" : "no (only a user's start runs a pass)") << "\n"
            << "  proxy             " << (proxy.UseProxy ? "on" : "off") << ", " << proxy.Server << ":"
            << proxy.Port << ", user '" << proxy.Username << "', password "
            << (proxy.Password.empty() ? "not set" : "set") << "\n"
            << "  system proxy      " << (proxy.UseSysProxy ? "on" : "off") << ", " << proxy.SysServer << ":"
            << proxy.SysPort << "\n"
            << "  bandwidth limit   "
            << (s.BandwidthLimit ? std::to_string(s.BandwidthLimit) + " bytes/s" : std::string("none")) << "\n"
            << "  ignore state      " << (s.IgnoreState ? "yes" : "no") << "\n"
            << "  interval          " << s.IntervalHours << " h " << s.IntervalMinutes << " min\n"
            << "  installation (SN) " << sn << "\n";

  ShowTrust(config::RegistryValue(engine::kUpdateKeysValue));

  std::cout << "schedule\n";
  // A disabled agent has no schedule to list, so Show returns here.
  if (!s.Enabled) {
    std::cout << "  none: automatic passes are off\n";
    return 0;
  }
  // Cron tasks take precedence over the interval. Each task lists up to --next due times, or
  // "never fires" when it yields none.
  const auto texts = shell::ReadTaskSchedules(ini);
  const std::time_t now = std::time(nullptr);
  if (!texts.empty()) {
    for (const auto& text : texts) {
      std::cout << "  cron \"" << text << "\"\n";
      const auto due = config::NextDueTimes(text, now, dueCount);
      for (std::time_t t : due) std::cout << "    next " << config::LocalText(t) << "\n";
      if (due.empty()) std::cout << "    never fires\n";
    }
    return 0;
  }
  const auto parts = shell::ClampIntervalParts(s.IntervalHours, s.IntervalMinutes);
  if (parts.Hours > 0 || parts.Minutes > 0) {
    const auto ms = shell::IntervalMs(parts.Hours, parts.Minutes, {});
    std::cout << "  interval " << ms / 3600000 << " h " << ms / 60000 % 60
              << " min, counted from the worker's start\n";
  } else {
    std::cout << "  interval drawn at the worker's start: 1 h 00 min to 4 h 00 min\n";
  }
  // An odd SN allows odd days of the month, an even SN even days.
  if (sn == 0)
    std::cout << "  parity: installation number 0, each tick runs on odd or even days at random\n";
  else
    std::cout << "  parity: ticks run passes on " << ((sn & 1) ? "odd" : "even") << " days of the month only\n";
  if (sn != 0) {
    std::cout << "  next days that allow a pass:";
    int shown = 0;
    // Walks forward one day at a time from now and lists days whose day-of-month parity matches
    // SN. For example, SN 7 from the 30th of a 31-day month gives the 31st, then the 1st, then the
    // 3rd.
    for (std::time_t day = now; shown < dueCount; day += 86400) {
      const std::tm tm = platform::LocalTimeOf(day);
      if (((tm.tm_mday & 1) != 0) == ((sn & 1) != 0)) {
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
        std::cout << " " << buf;
        ++shown;
      }
    }
    std::cout << "\n";
  }
  return 0;
}

int Command(int command, const std::string& userOption, const std::string& fileOption) {
  // With no option the path comes from the engine; an empty path means the registry gave no
  // upgrades folder.
  const std::string path = fileOption.empty() ? engine::GetControlFilePath() : fileOption;
  if (path.empty())
    throw Failure("no control file: the registry has no UpgradesFolder value; give --control-file FILE");
  const std::string user = userOption.empty() ? platform::LogonUserName() : userOption;
  // The file is replaced atomically, so the agent never reads a partly written command.
  if (!platform::WriteFileAtomic(path, shell::ControlFileBytes(command, user)))
    throw Failure("cannot write " + path);
  std::cerr << "command " << command << " written to " << path;
  // The exit command is reported without a user name.
  if (command != engine::UPD_CMD_EXIT) std::cerr << " for " << user;
  std::cerr << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Settings of the update agent: writes the scrambled proxy password and control-file\n"
      "commands the way the agent reads them, shows the settings and schedule it would use,\n"
      "and reports the agent's health for monitoring systems (status).\n"
      "Paths come from the registry (on Linux the file $NXR_REGISTRY_FILE) unless given.",
      "nxupd-config"};
  // Exactly one subcommand must be given. This is why the dispatch below can fall through to
  // Command.
  app.require_subcommand(1);
  // Shared by set-proxy-password and show; only one of them is parsed at a time.
  std::string ini;

  auto* pass = app.add_subcommand("set-proxy-password",
                                  "store the proxy password, read from the terminal without echo or from a file");
  std::string fromFile;
  pass->add_option("--ini", ini, "settings file (default: the registry's IniFile)");
  pass->add_option("--from-file", fromFile, "read the password from the first line of this file");

  auto* show = app.add_subcommand("show", "print the settings record, the schedule and the next due times");
  int dueCount = 3;
  show->add_option("--ini", ini, "settings file (default: the registry's IniFile)");
  show->add_option("--next", dueCount, "how many due times to list")->capture_default_str()->check(CLI::Range(1, 100));

  auto* cmd = app.add_subcommand("command", "write a command into the control file of a running agent");
  int command = 0;
  std::string user, controlFile;
  // IsMember rejects any code outside these four during parsing.
  cmd->add_option("code", command, "252 reload, 253 exit, 254 stop, 255 start")
      ->required()
      ->check(CLI::IsMember({252, 253, 254, 255}));
  cmd->add_option("--user", user, "user name domain\\user (default: this logon's)");
  cmd->add_option("--control-file", controlFile, "the control file (default: in the registry's UpgradesFolder)");

  auto* status = app.add_subcommand("status", "the agent's health for monitoring systems (plugin exit codes 0-3)");
  status->footer(
      "Reads only: the last pass and its cause, the last success, missing updates, the\n"
      "signature's expiry, the next due time, whether the service and this user's tray run.\n"
      "First line in the monitoring plugins' form \"NXUPD OK - summary | perfdata\".\n"
      "Exit code, the worst finding:\n"
      "  0 OK        the last pass ended in 0 or 2, recently enough\n"
      "  1 WARNING   last pass 3 (cancelled), 5 (no server) or 6 (partly); no pass yet;\n"
      "              no success within --max-age; signature expiring within --expiry-warning\n"
      "  2 CRITICAL  last pass -1 (failed), 4 (registry values missing) or 7-15 (refused);\n"
      "              signature expired; trust state refused while keys are configured\n"
      "  3 UNKNOWN   upgrades folder unknown or missing; records unreadable; bad options");
  config::StatusOptions statusOptions;
  status->add_flag("--json", statusOptions.Json, "print one JSON object instead of text");
  status->add_option("--prometheus", statusOptions.Prometheus,
                     "also write the metrics in node_exporter's textfile format to FILE (replaced atomically)")
      ->type_name("FILE");
  status->add_option("--max-age", statusOptions.MaxAgeHours, "warn when no pass succeeded for longer than HOURS")
      ->type_name("HOURS")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  status->add_option("--expiry-warning", statusOptions.ExpiryWarningDays,
                     "warn when the signature expires within DAYS")
      ->type_name("DAYS")
      ->capture_default_str()
      ->check(CLI::Range(0, 36500));
  status->add_option("--upgrades", statusOptions.Upgrades, "the upgrades folder (default: the registry's UpgradesFolder)")
      ->type_name("DIR");
  status->add_option("--trust-state", statusOptions.TrustState,
                     "the trust state file (default: the service's, else this user's tray's)")
      ->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help output goes through CLI11's own exit handling.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "nxupd-config: " << e.what() << " (see --help)\n";
    // A monitoring system reads a usage error of status as UNKNOWN.
    if (argc > 1 && std::string(argv[1]) == "status") {
      std::cout << "NXUPD UNKNOWN - bad options: " << e.what() << "\n";
      return 3;
    }
    return 2;
  }
  try {
    // After a successful parse exactly one subcommand is set, so Command handles the remaining
    // case.
    if (pass->parsed()) return SetProxyPassword(ini, fromFile);
    if (show->parsed()) return Show(ini, dueCount);
    if (status->parsed()) return config::RunStatus(statusOptions);
    return Command(command, user, controlFile);
  } catch (const std::exception& e) {
    std::cerr << "nxupd-config: " << e.what() << "\n";
    // Failures during status still produce a plugin line and UNKNOWN; other subcommands exit 1.
    if (status->parsed()) {
      std::cout << "NXUPD UNKNOWN - " << e.what() << "\n";
      return 3;
    }
    return 1;
  }
}
