#pragma once
// nxupd-config status: the health of the update agent for monitoring systems
// and administrators. Reads only (besides the --prometheus file).
//
//   nxupd-config status [--json] [--prometheus FILE] [--max-age HOURS]
//                       [--expiry-warning DAYS] [--upgrades DIR] [--trust-state FILE]
//
// Exit code, the worst of all checks (monitoring-plugin convention; a
// critical or warning finding outranks one that cannot be told):
//   0 OK        the last pass ended in 0 or 2 and a success is recent enough
//   1 WARNING   last pass 3, 5 or 6; no pass recorded; no success within
//               --max-age (72 h); the signature expires within
//               --expiry-warning (7 days)
//   2 CRITICAL  last pass -1, 4 or 7-15; the signature has expired; the trust
//               state is not one while keys are configured
//   3 UNKNOWN   the upgrades folder is not known or missing, the records
//               cannot be read, or bad options
// First line: "NXUPD <STATUS> - <summary> | <perfdata>", then a line per fact.
// --json prints one object instead; --prometheus FILE writes node_exporter's
// textfile format, replacing the file atomically.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/StatusProbe.h"

namespace nxr::config {

struct StatusOptions {
  bool Json = false;
  std::string Prometheus;  // empty: no file
  int MaxAgeHours = 72;
  int ExpiryWarningDays = 7;
  std::string Upgrades;    // empty: the registry's UpgradesFolder
  std::string TrustState;  // empty: the service's, else this user's tray's
};

enum class Level { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

enum class TrayRun { Running, NotRunning, Unknown };

struct StatusReport {
  Level Worst = Level::Ok;
  std::vector<std::pair<Level, std::string>> Problems;  // worst first
  std::vector<std::pair<std::string, std::string>> Unreadable;  // file, why

  std::string UpgradesFolder;
  // The last pass: from the pass outcome record, else from the download
  // state record alone.
  bool HavePass = false;
  std::int64_t PassEnded = 0;  // 0: unknown
  std::int32_t PassState = 0;
  std::string Outcome;
  std::string Cause;
  bool PassRunningNow = false;
  bool RecordsUnreadable = false;  // a record is there but cannot be read
  std::int64_t LastSuccess = 0;  // 0: none known
  std::int32_t LastSuccessState = 0;
  bool UpdatesFromRecord = false;  // in place and missing are known
  std::vector<std::int32_t> InPlace, Missing;
  std::optional<std::int32_t> Installed;
  std::string UpdatesWhy;  // why the installed ones are unknown

  bool TrustKnown = false;  // the trust part is known (checked or not)
  bool TrustChecked = false;
  std::string TrustFile;
  std::string TrustWhy;
  bool TrustAccepted = false;  // a signed manifest was accepted
  std::uint64_t RootVersion = 0, Sequence = 0;
  std::string Site;
  std::int64_t Expires = 0;  // 0: unknown

  std::optional<std::time_t> NextDue;
  std::string NextDueText;  // when NextDue is unknown

  platform::ServiceRun Service = platform::ServiceRun::Unknown;
  std::string ServiceWhy;
  TrayRun Tray = TrayRun::Unknown;
  std::string TrayWhy;

  std::time_t Now = 0;
  StatusOptions Options;
};

StatusReport GatherStatus(const StatusOptions& options, std::time_t now);
std::string StatusText(const StatusReport& report);
std::string StatusJson(const StatusReport& report);
std::string StatusPrometheus(const StatusReport& report);
// Prints the report, writes the --prometheus file; the exit code.
int RunStatus(const StatusOptions& options);

}  // namespace nxr::config
