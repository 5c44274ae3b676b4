/*
 * Collects the update agent's health from the upgrades folder's records, the trust state file, the
 * settings file, the service and this logon's tray, and renders it as monitoring-plugin text, JSON
 * or Prometheus gauges. GatherStatus stores the options and the current time in a StatusReport,
 * then runs GatherRecords, GatherTrust, GatherSchedule and GatherProcesses in that order. Each
 * step records findings through Add, which keeps Worst up to date, and records sources it could
 * not read through Unreadable. The three renderers only read the finished report. RunStatus prints
 * one rendering, optionally writes the Prometheus file, and returns Worst's enum value as the exit
 * code.
 */
#include "tools/nxupd-config/Status.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "agent/app/TTrayLogic.h"
#include "agent/engine/RegistrySettings.h"
#include "agent/engine/store/StateFiles.h"
#include "agent/engine/base/DateTime.h"
#include "agent/engine/pass/TPassRecord.h"
#include "agent/engine/site/UpdXml.h"
#include "agent/engine/WindowMessages.h"
#include "agent/engine/trust/TTrustState.h"
#include "agent/engine/trust/TrustText.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/WorkerSchedule.h"
#include "common/TSharedMem.h"
#include "platform/FileSystem.h"
#include "platform/Folders.h"
#include "platform/InstanceWindow.h"
#include "platform/Locale.h"
#include "tools/nxupd-config/Installation.h"

namespace nxr::config {
namespace {

// Byte limit handed to ReadSource for downloadstate.log.
constexpr std::uint64_t kMaxStateRecordBytes = 4096;

// A critical or warning finding outranks one that cannot be told, which
// outranks none (the monitoring plugins' "max_state_alt").
int Rank(Level l) {
  // The rank is not the enum value: Unknown is 3 as an exit code but ranks 1. With Worst at
  // Unknown, adding a Warning gives Rank 2 > 1, so Worst becomes Warning and the exit code drops
  // from 3 to 1.
  switch (l) {
    case Level::Ok: return 0;
    case Level::Unknown: return 1;
    case Level::Warning: return 2;
    case Level::Critical: return 3;
  }
  // Any value outside the enumerators ranks like Unknown.
  return 1;
}

// These names appear in the plugin's first line, in JSON "status" and before each problem line.
const char* LevelName(Level l) {
  switch (l) {
    case Level::Ok: return "OK";
    case Level::Warning: return "WARNING";
    case Level::Critical: return "CRITICAL";
    case Level::Unknown: return "UNKNOWN";
  }
  return "UNKNOWN";
}

// Worst only ever rises, and it is compared by Rank, not by enum value. Problems keep insertion
// order here; GatherStatus sorts them afterwards.
void Add(StatusReport& r, Level level, std::string text) {
  if (Rank(level) > Rank(r.Worst)) r.Worst = level;
  r.Problems.emplace_back(level, std::move(text));
}

// Does not touch Worst. Callers that want the source to affect the level also call Add. StatusText
// later hides entries whose reason already appears as a problem.
void Unreadable(StatusReport& r, const std::string& file, const std::string& why) {
  r.Unreadable.emplace_back(file, why);
}

// File names are appended directly to the folder later, so a delimiter is added unless the folder
// already ends in either slash. An empty folder stays empty.
std::string WithDelimiter(std::string folder) {
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += platform::kPathDelimiter;
  return folder;
}

// Negative spans clamp to 0, and each unit is truncated. For example, 3700 s gives "1 h 1 min"
// (3700/3600 = 1, 3700/60 % 60 = 1), and 90061 s gives "1 d 1 h".
std::string Duration(std::int64_t s) {
  if (s < 0) s = 0;
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min";
  if (s < 86400) return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
  return std::to_string(s / 86400) + " d " + std::to_string(s / 3600 % 24) + " h";
}

// Converts with the platform's local-time function, so the text follows the machine's time zone.
// The " (local)" suffix tells it apart from the UTC texts used in JSON.
std::string LocalMoment(std::int64_t t) {
  const std::tm tm = platform::LocalTimeOf(static_cast<std::time_t>(t));
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf) + " (local)";
}

// Combines the engine's wording with the raw code so that monitoring text stays unambiguous.
std::string StateText(std::int32_t state) {
  return engine::PassOutcomeText(state) + " (state " + std::to_string(state) + ")";
}

// The level of a pass's final state.
Level StateLevel(std::int32_t state) {
  using namespace engine;
  // States not named here fall to Unknown, including any state a running pass reports. The
  // kStateUnsigned..kStateClock range is inclusive on both ends.
  if (state == kStateNothing || state == kStateAllInPlace) return Level::Ok;
  if (state == kStateCancelled || state == kStateNoServer || state == kStatePartly) return Level::Warning;
  if (state == kStateError || state == kStateNoRegistry || (state >= kStateUnsigned && state <= kStateClock))
    return Level::Critical;
  return Level::Unknown;
}


// Fills the pass fields, the updates fields and their problems. It stops early when there is no
// usable upgrades folder, so in that case neither record nor dbstate.xml is read.
void GatherRecords(StatusReport& r) {
  const StatusOptions& o = r.Options;
  // --upgrades takes precedence over the registry.
  std::string folder = o.Upgrades.empty() ? RegistryValue(engine::kUpgradesFolderValue) : o.Upgrades;
  if (folder.empty()) {
    Add(r, Level::Unknown, "the upgrades folder is not known: the registry has no UpgradesFolder value (give --upgrades DIR)");
    r.UpdatesWhy = "the upgrades folder is not known";
    return;
  }
  folder = WithDelimiter(folder);
  r.UpgradesFolder = folder;
  // A folder that is missing yields one Unknown problem; the records below are then not consulted
  // at all.
  if (platform::PathMissing(folder)) {
    Add(r, Level::Unknown, "the upgrades folder " + folder + " does not exist");
    r.UpdatesWhy = "the upgrades folder does not exist";
    return;
  }

  const std::string statePath = folder + "downloadstate.log";
  // A missing state file is not a problem in itself: state simply stays empty. A refused read is
  // logged as unreadable, but its level is decided in the cascade below.
  const SourceRead stateRead = ReadSource(statePath, kMaxStateRecordBytes);
  std::optional<engine::TDownloadStateRecord> state;
  if (stateRead.Result == SourceRead::Read)
    state = engine::ParseDownloadState(stateRead.Bytes);
  else if (stateRead.Result == SourceRead::Refused)
    Unreadable(r, statePath, stateRead.Why);
  // True only when the record parsed and its state is kStateProgress.
  r.PassRunningNow = state && state->State == engine::kStateProgress;

  // The outcome record's path is derived from the state record's path, so both live in the same
  // folder.
  const std::string recordPath = engine::PassRecordPathFor(statePath);
  const SourceRead recordRead = ReadSource(recordPath, engine::kMaxPassRecordBytes);
  std::optional<engine::TPassRecord> record;
  // A record that reads but does not parse is treated as refused, with its own reason replacing
  // ReadSource's.
  bool recordRefused = recordRead.Result == SourceRead::Refused;
  std::string recordWhy = recordRead.Why;
  if (recordRead.Result == SourceRead::Read) {
    record = engine::ParsePassRecord(recordRead.Bytes);
    if (!record) {
      recordRefused = true;
      recordWhy = "cannot read " + recordPath + ": not a pass outcome record";
    }
  }
  r.RecordsUnreadable = recordRefused || stateRead.Result == SourceRead::Refused;
  // A refused record adds exactly one Unknown here. The cascade below then skips the state-record
  // messages, so the same missing information is not reported twice.
  if (recordRefused) {
    Unreadable(r, recordPath, recordWhy);
    Add(r, Level::Unknown, recordWhy);
  }

  // Order of preference: the outcome record, then a final state from the state record, then a
  // reason why no pass is known.
  if (record) {
    r.HavePass = true;
    r.PassEnded = record->Ended;
    r.PassState = record->State;
    // An empty Outcome in the record falls back to the engine's text for the state code.
    r.Outcome = record->Outcome.empty() ? engine::PassOutcomeText(record->State) : record->Outcome;
    r.Cause = record->Cause;
    r.LastSuccess = record->LastSuccess;
    r.LastSuccessState = record->LastSuccessState;
    r.UpdatesFromRecord = true;
    r.InPlace = record->InPlace;
    r.Missing = record->Missing;
  } else if (state && engine::IsFinalState(state->State)) {
    // An installation whose agent keeps the download state record alone.
    r.HavePass = true;
    // The state record's time is a local date-time; when it cannot be converted, the end is 0,
    // which later prints as "at an unknown time".
    r.PassEnded = engine::UnixFromLocalDateTime(state->Time).value_or(0);
    r.PassState = state->State;
    r.Outcome = engine::PassOutcomeText(state->State);
    // Only success states count as a last success; otherwise LastSuccess stays 0.
    if (engine::IsSuccessState(state->State)) {
      r.LastSuccess = r.PassEnded;
      r.LastSuccessState = state->State;
    }
  } else if (!recordRefused && stateRead.Result == SourceRead::Refused) {
    Add(r, Level::Unknown, stateRead.Why);
  } else if (!recordRefused) {
    Add(r, Level::Warning, "no pass recorded yet");
  }

  if (r.HavePass) {
    const Level level = StateLevel(r.PassState);
    if (level != Level::Ok) Add(r, level, "last pass: " + StateText(r.PassState));
    // The cast happens before the multiplication because --max-age allows up to 1000000 hours, and
    // 1000000 * 3600 exceeds int. With the default 72 h the limit is 259200 s; a success 300000 s
    // ago warns "for 3 d 11 h".
    const std::int64_t maxAge = static_cast<std::int64_t>(o.MaxAgeHours) * 3600;
    if (r.LastSuccess != 0) {
      const std::int64_t age = static_cast<std::int64_t>(r.Now) - r.LastSuccess;
      if (age > maxAge)
        Add(r, Level::Warning, "no successful pass for " + Duration(age) + " (over " + std::to_string(o.MaxAgeHours) + " h)");
    } else if (record) {
      Add(r, Level::Warning, "no successful pass recorded");
    }
  }

  // The installed updates: the highest id of dbstate.xml.
  const std::string dbPath = folder + "dbstate.xml";
  // This file only sets Installed or UpdatesWhy. A missing, refused or malformed dbstate.xml never
  // adds a problem or changes the level.
  const SourceRead db = ReadSource(dbPath, engine::kMaxListDocumentBytes);
  if (db.Result == SourceRead::Missing) {
    r.UpdatesWhy = dbPath + " does not exist";
  } else if (db.Result == SourceRead::Refused) {
    Unreadable(r, dbPath, db.Why);
    r.UpdatesWhy = db.Why;
  } else {
    try {
      pugi::xml_document doc;
      engine::ParseXml(doc, db.Bytes, engine::kMaxListDocumentBytes);
      const pugi::xml_node info = engine::FindChild(engine::FindChild(doc, "root"), "updateInfo");
      if (!info) throw engine::EConvertError("no updateInfo");
      engine::TXmlAttrReader attrs(doc);
      // Scans the element children of root/updateInfo and keeps the highest non-negative id. Text
      // and comment nodes are skipped; an absent id defaults to -1 and is ignored.
      for (pugi::xml_node n = info.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        const std::int32_t id = attrs.Int32(n, "id", -1);
        if (id >= 0 && (!r.Installed || id > *r.Installed)) r.Installed = id;
      }
      if (!r.Installed) r.UpdatesWhy = dbPath + " lists no update";
    } catch (const std::exception&) {
      r.UpdatesWhy = "cannot read " + dbPath + ": not a list of installed updates";
      Unreadable(r, dbPath, r.UpdatesWhy);
    }
  }
}

// Fills the trust fields. Failures raise the level only when TrustChecked is set, that is when the
// registry's key settings ask for checking.
void GatherTrust(StatusReport& r) {
  const StatusOptions& o = r.Options;
  r.TrustChecked = engine::TrustWanted(TrustSettingsFromRegistry(RegistryValue(engine::kUpdateKeysValue)));
  if (!o.TrustState.empty()) {
    r.TrustFile = o.TrustState;
  } else {
    // The service's, else this user's tray's; the service's when neither is there.
    const auto files = TrustStateFiles();
    r.TrustFile = files.front().Path;
    for (const auto& f : files)
      if (!platform::PathMissing(f.Path)) {
        r.TrustFile = f.Path;
        break;
      }
  }
  const SourceRead read = ReadSource(r.TrustFile, engine::kMaxTrustStateBytes);
  std::optional<engine::TTrustState> state;
  if (read.Result == SourceRead::Missing) {
    // A missing file counts as a known, empty trust state: TrustKnown is set but TrustAccepted
    // stays false because both counters are 0.
    state = engine::TTrustState{};
  } else if (read.Result == SourceRead::Refused) {
    r.TrustWhy = read.Why;
    Unreadable(r, r.TrustFile, read.Why);
    // This account may not see it; the agent's own passes tell whether it can.
    if (r.TrustChecked) Add(r, Level::Unknown, read.Why);
  } else {
    std::string why;
    state = engine::TTrustState::Parse(read.Bytes, why);
    if (!state) {
      r.TrustWhy = "the trust state " + r.TrustFile + " cannot be taken: " + why;
      Unreadable(r, r.TrustFile, r.TrustWhy);
      if (r.TrustChecked) Add(r, Level::Critical, r.TrustWhy);
    }
  }
  // A refused or unparsable state leaves TrustKnown false, so renderers print "unknown" with
  // TrustWhy.
  if (!state) return;
  r.TrustKnown = true;
  // A state in which both the sequence and the root version are 0 means nothing has been accepted
  // yet.
  r.TrustAccepted = state->Sequence != 0 || state->RootVersion != 0;
  r.RootVersion = state->RootVersion;
  r.Sequence = state->Sequence;
  r.Site = state->Site;
  r.Expires = state->Expires;
  // An expiry of 0 means unknown. Setups without checking never warn about expiry.
  if (!r.TrustChecked || r.Expires == 0) return;
  // For example, 432000 s (5 d) left against the default 7 days (604800 s) gives a Warning; 0 or
  // less gives Critical.
  const std::int64_t left = r.Expires - static_cast<std::int64_t>(r.Now);
  if (left <= 0)
    Add(r, Level::Critical, "the signature expired " + engine::FormatUtc(r.Expires));
  else if (left < static_cast<std::int64_t>(o.ExpiryWarningDays) * 86400)
    Add(r, Level::Warning, "the signature expires in " + Duration(left) + " (" + engine::FormatUtc(r.Expires) + ")");
}

// Sets either NextDue or NextDueText. Cron tasks from the settings file take precedence over the
// interval settings.
void GatherSchedule(StatusReport& r) {
  const std::string ini = RegistryValue(shell::kIniFileValue);
  // A refused settings file stops here with "unknown". An empty or missing path still goes on to
  // ReadUpdateSettings, with 4ull << 20 = 4194304 bytes as the read limit.
  if (!ini.empty() && !platform::PathMissing(ini)) {
    const SourceRead read = ReadSource(ini, 4ull << 20);
    if (read.Result == SourceRead::Refused) {
      Unreadable(r, ini, read.Why);
      r.NextDueText = "unknown (" + read.Why + ")";
      return;
    }
  }
  engine::TProxyParams proxy;
  shell::TUpdateSettings s;
  shell::ReadUpdateSettings(ini, s, proxy);
  if (!s.Enabled) {
    r.NextDueText = "none: automatic passes are off";
    return;
  }
  const auto texts = shell::ReadTaskSchedules(ini);
  if (!texts.empty()) {
    // Only the first due time of each task is asked for, and the earliest over all tasks wins.
    for (const auto& text : texts)
      for (std::time_t t : NextDueTimes(text, r.Now, 1))
        if (!r.NextDue || t < *r.NextDue) r.NextDue = t;
    if (!r.NextDue) r.NextDueText = "never: no task of the schedule fires";
    return;
  }
  const auto parts = shell::ClampIntervalParts(s.IntervalHours, s.IntervalMinutes);
  if (parts.Hours > 0 || parts.Minutes > 0) {
    // The interval is shown in whole hours plus leftover minutes. For example, 5400000 ms gives
    // 5400000/3600000 = 1 h and 5400000/60000 % 60 = 30 min.
    const auto ms = shell::IntervalMs(parts.Hours, parts.Minutes, {});
    r.NextDueText = "every " + std::to_string(ms / 3600000) + " h " + std::to_string(ms / 60000 % 60) +
                    " min counted from the worker's start";
  } else {
    r.NextDueText = "every 1 h to 4 h, drawn at the worker's start";
  }
}

void GatherProcesses(StatusReport& r) {
  // ServiceRunning also fills ServiceWhy, which is printed only when the result is Unknown.
  r.Service = platform::ServiceRunning(kUpdServiceName, r.ServiceWhy);
  // The tray of this logon publishes its window in the named block.
  const TSharedMem block(app::kUpdAppBlockName, 4);
  if (!block.Buffer()) {
    r.Tray = TrayRun::Unknown;
    r.TrayWhy = "the logon's shared block cannot be opened";
    return;
  }
  const platform::WindowHandle h = block.ReadHandle();
  // A zero handle, or one that is no longer the instance window, counts as not running, so a
  // handle left behind by an exited tray is not trusted.
  r.Tray = h != 0 && platform::IsInstanceWindow(h) ? TrayRun::Running : TrayRun::NotRunning;
}

// One line of text for the plugin's first line: no line breaks, no '|'.
std::string Flat(std::string text) {
  for (char& c : text)
    if (c == '|') c = '/';
    else if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return text;
}

// Pads the label to a 17-column field; a longer name would be cut to 17 characters.
std::string Label(const char* name) {
  std::string l(name);
  l.resize(17, ' ');
  return l;
}

std::string Ids(const std::vector<std::int32_t>& ids) {
  std::string out;
  for (std::int32_t id : ids) out += (out.empty() ? "" : " ") + std::to_string(id);
  return out;
}

const char* ServiceWord(platform::ServiceRun s) {
  switch (s) {
    case platform::ServiceRun::Running: return "running";
    case platform::ServiceRun::Stopped: return "stopped";
    case platform::ServiceRun::NotInstalled: return "not installed";
    case platform::ServiceRun::Unknown: return "unknown";
  }
  return "unknown";
}

const char* TrayWord(TrayRun t) {
  switch (t) {
    case TrayRun::Running: return "running";
    case TrayRun::NotRunning: return "not running";
    case TrayRun::Unknown: return "unknown";
  }
  return "unknown";
}

// JSON: texts as UTF-8, bytes that are no UTF-8 replaced by U+FFFD.
std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The lead byte gives the sequence length: F0–F4 is 4, E0–EF is 3, C2–DF is 2. Continuation
    // bytes and the overlong leads C0/C1 get 0, and so does F5–FF via the next line, since >= 0xE0
    // would otherwise catch them.
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (c >= 0xF5) n = 0;
    // Also rejects a sequence cut off by the end of the string, then checks that every trailing
    // byte has the form 10xxxxxx.
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n == 3) {
      const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // E0 followed by a byte below A0 is overlong; ED followed by A0 or above would encode a
      // UTF-16 surrogate.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && n == 4) {
      const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // F0 followed by a byte below 90 is overlong; F4 followed by 90 or above would exceed
      // U+10FFFF.
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // An invalid lead becomes one U+FFFD and only that byte is skipped, so the following bytes
      // are examined again. For example, C3 followed by '(' yields U+FFFD then '('.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out + "\"";
}

std::string JsonIds(const std::vector<std::int32_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "]";
}

}  // namespace

StatusReport GatherStatus(const StatusOptions& options, std::time_t now) {
  StatusReport r;
  r.Options = options;
  r.Now = now;
  GatherRecords(r);
  GatherTrust(r);
  GatherSchedule(r);
  GatherProcesses(r);
  // Sorts worst first by Rank; the stable sort keeps the gathering order among equal levels, so
  // the summary shows the earliest of the worst findings.
  std::stable_sort(r.Problems.begin(), r.Problems.end(),
                   [](const auto& a, const auto& b) { return Rank(a.first) > Rank(b.first); });
  return r;
}

std::string StatusText(const StatusReport& r) {
  const StatusOptions& o = r.Options;
  std::string summary;
  // The summary is the worst problem plus a count of the rest. With no problems it is the last
  // pass's age and state, and with neither it is empty.
  if (!r.Problems.empty()) {
    summary = r.Problems.front().second;
    if (r.Problems.size() > 1) summary += " (+" + std::to_string(r.Problems.size() - 1) + " more)";
  } else if (r.HavePass) {
    summary = "last pass " + (r.PassEnded ? Duration(r.Now - r.PassEnded) + " ago: " : std::string()) +
              StateText(r.PassState);
  }
  std::string perf;
  // Perfdata fields follow the plugin form label=value;warn;crit;min. last_success_age's warning
  // threshold is --max-age in seconds, and missing has a minimum of 0.
  auto field = [&perf](const std::string& f) { perf += (perf.empty() ? "" : " ") + f; };
  // Ages are clamped at 0 so that a timestamp ahead of the clock does not show a negative age.
  if (r.HavePass && r.PassEnded) field("last_pass_age=" + std::to_string(std::max<std::int64_t>(0, r.Now - r.PassEnded)) + "s;;;");
  if (r.LastSuccess)
    field("last_success_age=" + std::to_string(std::max<std::int64_t>(0, r.Now - r.LastSuccess)) + "s;" +
          std::to_string(static_cast<std::int64_t>(o.MaxAgeHours) * 3600) + ";;");
  if (r.UpdatesFromRecord) field("missing=" + std::to_string(r.Missing.size()) + ";;;0");
  // A range "N:" warns below N (monitoring-plugin threshold syntax).
  if (r.TrustKnown && r.Expires)
    field("signature_expires_in=" + std::to_string(r.Expires - static_cast<std::int64_t>(r.Now)) + "s;" +
          std::to_string(static_cast<std::int64_t>(o.ExpiryWarningDays) * 86400) + ":;;");

  std::string out = "NXUPD " + std::string(LevelName(r.Worst)) + " - " + Flat(summary);
  if (!perf.empty()) out += " | " + perf;
  out += "\n";

  out += Label("last pass");
  // RecordsUnreadable separates "cannot tell" from "nothing recorded".
  if (!r.HavePass)
    out += r.RecordsUnreadable ? "unknown" : "none recorded";
  else
    out += (r.PassEnded ? LocalMoment(r.PassEnded) : std::string("at an unknown time")) + ": " + r.Outcome +
           " (state " + std::to_string(r.PassState) + ")";
  if (r.PassRunningNow) out += "; a pass is running now";
  out += "\n";
  if (!r.Cause.empty()) out += Label("cause") + Flat(r.Cause) + "\n";
  out += Label("last success") +
         (r.LastSuccess ? LocalMoment(r.LastSuccess) + ": " + StateText(r.LastSuccessState)
                        : std::string(r.HavePass ? "none recorded" : "unknown")) +
         "\n";
  out += Label("updates") + "installed " +
         (r.Installed ? std::to_string(*r.Installed) : "unknown (" + r.UpdatesWhy + ")");
  if (r.UpdatesFromRecord) {
    if (!r.InPlace.empty()) out += ", in place " + Ids(r.InPlace);
    out += r.Missing.empty() ? ", none missing" : ", missing " + Ids(r.Missing);
  }
  out += "\n";
  out += Label("trust");
  // Three cases: unreadable state, nothing accepted yet, accepted manifest. The "not checked"
  // prefix marks states that do not affect the level.
  if (!r.TrustKnown)
    out += "unknown (" + r.TrustWhy + ")";
  else if (!r.TrustAccepted)
    out += std::string(r.TrustChecked ? "" : "not checked; ") + "no signed manifest accepted yet (" + r.TrustFile + ")";
  else
    out += std::string(r.TrustChecked ? "" : "not checked; ") + "root version " + std::to_string(r.RootVersion) +
           (r.Site.empty() ? "" : ", site " + r.Site) + ", sequence " + std::to_string(r.Sequence) +
           (r.Expires ? ", signature expires " + LocalMoment(r.Expires) : std::string());
  out += "\n";
  out += Label("next due") + (r.NextDue ? LocalText(*r.NextDue) : r.NextDueText) + "\n";
  out += Label("service");
  switch (r.Service) {
    case platform::ServiceRun::Running: out += "running"; break;
    case platform::ServiceRun::Stopped: out += "not running"; break;
    case platform::ServiceRun::NotInstalled: out += "not installed"; break;
    case platform::ServiceRun::Unknown: out += "unknown (" + Flat(r.ServiceWhy) + ")"; break;
  }
  out += "\n" + Label("tray");
  switch (r.Tray) {
    case TrayRun::Running: out += "running for this user"; break;
    case TrayRun::NotRunning: out += "not running"; break;
    case TrayRun::Unknown: out += "unknown (" + r.TrayWhy + ")"; break;
  }
  out += "\n";
  bool first = true;
  for (const auto& [level, text] : r.Problems) {
    out += (first ? Label("problems") : Label("")) + LevelName(level) + ": " + Flat(text) + "\n";
    first = false;
  }
  // Every source that could not be read, also those that decide nothing.
  for (const auto& [file, why] : r.Unreadable) {
    // Matched by exact reason text. A refused pass record, for example, is both a problem and
    // unreadable, and is printed only once.
    const bool told = std::any_of(r.Problems.begin(), r.Problems.end(), [&](const auto& p) { return p.second == why; });
    if (!told) out += Label("unreadable") + Flat(why) + "\n";
  }
  return out;
}

std::string StatusJson(const StatusReport& r) {
  const StatusOptions& o = r.Options;
  std::string j = "{";
  j += "\"status\":" + JsonString(LevelName(r.Worst));
  // The exit code is the enum value, not the Rank: Unknown is 3.
  j += ",\"exit\":" + std::to_string(static_cast<int>(r.Worst));
  j += ",\"reasons\":[";
  for (std::size_t i = 0; i < r.Problems.size(); ++i) j += (i ? "," : "") + JsonString(r.Problems[i].second);
  j += "]";
  // Timestamp 0 means unknown and becomes a pair of nulls. The same "ended" keys are used for
  // last_success.
  auto moment = [](std::int64_t t) {
    return t ? "\"ended\":" + JsonString(engine::FormatUtc(t)) + ",\"ended_unix\":" + std::to_string(t)
             : std::string("\"ended\":null,\"ended_unix\":null");
  };
  j += ",\"last_pass\":";
  if (r.HavePass)
    j += "{" + moment(r.PassEnded) + ",\"state\":" + std::to_string(r.PassState) +
         ",\"outcome\":" + JsonString(r.Outcome) + ",\"cause\":" + (r.Cause.empty() ? "null" : JsonString(r.Cause)) +
         "}";
  else
    j += "null";
  j += ",\"last_success\":";
  j += r.LastSuccess ? "{" + moment(r.LastSuccess) + ",\"state\":" + std::to_string(r.LastSuccessState) + "}"
                     : std::string("null");
  j += ",\"updates\":{\"installed\":" + (r.Installed ? std::to_string(*r.Installed) : std::string("null"));
  // in_place and missing are null rather than empty arrays when no outcome record supplied them,
  // so empty means none.
  j += ",\"in_place\":" + (r.UpdatesFromRecord ? JsonIds(r.InPlace) : std::string("null"));
  j += ",\"missing\":" + (r.UpdatesFromRecord ? JsonIds(r.Missing) : std::string("null")) + "}";
  j += ",\"trust\":";
  if (r.TrustKnown) {
    j += "{\"checked\":" + std::string(r.TrustChecked ? "true" : "false");
    if (r.TrustAccepted)
      j += ",\"root_version\":" + std::to_string(r.RootVersion) +
           ",\"site\":" + (r.Site.empty() ? "null" : JsonString(r.Site)) + ",\"sequence\":" + std::to_string(r.Sequence);
    else
      j += ",\"root_version\":null,\"site\":null,\"sequence\":null";
    j += r.Expires ? ",\"expires\":" + JsonString(engine::FormatUtc(r.Expires)) + ",\"expires_unix\":" +
                         std::to_string(r.Expires)
                   : std::string(",\"expires\":null,\"expires_unix\":null");
    j += "}";
  } else {
    j += "null";
  }
  // next_due is UTC here, while the text output uses local time.
  j += ",\"next_due\":" + (r.NextDue ? JsonString(engine::FormatUtc(*r.NextDue)) : std::string("null"));
  j += ",\"service\":" + JsonString(ServiceWord(r.Service));
  j += ",\"tray\":" + JsonString(TrayWord(r.Tray));
  j += ",\"unreadable\":[";
  for (std::size_t i = 0; i < r.Unreadable.size(); ++i)
    j += (i ? "," : "") + std::string("{\"file\":") + JsonString(r.Unreadable[i].first) +
         ",\"why\":" + JsonString(r.Unreadable[i].second) + "}";
  j += "]";
  (void)o;
  return j + "}\n";
}

// Each gauge is written only when its value is known, so an absent metric means unknown rather
// than 0.
std::string StatusPrometheus(const StatusReport& r) {
  std::string out;
  auto gauge = [&out](const char* name, const char* help, std::int64_t value) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + name + " " +
           std::to_string(value) + "\n";
  };
  gauge("nxupd_status", "Health of the update agent: 0 OK, 1 warning, 2 critical, 3 unknown.",
        static_cast<int>(r.Worst));
  if (r.HavePass && r.PassEnded)
    gauge("nxupd_last_pass_timestamp_seconds", "End of the last pass, seconds since 1970.", r.PassEnded);
  if (r.HavePass) gauge("nxupd_last_pass_state", "State code the last pass ended in.", r.PassState);
  if (r.LastSuccess)
    gauge("nxupd_last_success_timestamp_seconds", "End of the last successful pass, seconds since 1970.",
          r.LastSuccess);
  if (r.UpdatesFromRecord)
    gauge("nxupd_updates_missing", "Updates listed newer than the installation and not in place.",
          static_cast<std::int64_t>(r.Missing.size()));
  if (r.Installed) gauge("nxupd_updates_installed", "Highest id of the installed updates.", *r.Installed);
  if (r.TrustKnown && r.Expires)
    gauge("nxupd_signature_expiry_timestamp_seconds", "Expiry of the last accepted signature, seconds since 1970.",
          r.Expires);
  if (r.TrustKnown && r.TrustAccepted) {
    gauge("nxupd_trust_root_version", "Version of the trusted root.", static_cast<std::int64_t>(r.RootVersion));
    gauge("nxupd_trust_sequence", "Highest publication sequence accepted.", static_cast<std::int64_t>(r.Sequence));
  }
  if (r.NextDue)
    gauge("nxupd_next_due_timestamp_seconds", "Next scheduled pass, seconds since 1970.",
          static_cast<std::int64_t>(*r.NextDue));
  // An unknown service state emits no gauge instead of 0.
  if (r.Service != platform::ServiceRun::Unknown)
    gauge("nxupd_service_running", "1 when the agent's service runs, else 0.",
          r.Service == platform::ServiceRun::Running ? 1 : 0);
  return out;
}

int RunStatus(const StatusOptions& options) {
  const StatusReport report = GatherStatus(options, std::time(nullptr));
  std::cout << (options.Json ? StatusJson(report) : StatusText(report)) << std::flush;
  Level worst = report.Worst;
  // The report is printed before the file is written. A write failure turns only OK into UNKNOWN;
  // worse levels are kept.
  if (!options.Prometheus.empty() && !platform::WriteFileAtomic(options.Prometheus, StatusPrometheus(report))) {
    std::cerr << "nxupd-config: cannot write " << options.Prometheus << "\n";
    if (worst == Level::Ok) worst = Level::Unknown;
  }
  return static_cast<int>(worst);
}

}  // namespace nxr::config
