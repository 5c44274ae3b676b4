// nxupd-config status on fixtures of the agent's files: the plugin's exit
// code and first line, the JSON object and the Prometheus textfile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <filesystem>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "agent/engine/store/StateFiles.h"
#include "agent/engine/base/DateTime.h"
#include "agent/engine/pass/TPassRecord.h"
#include "agent/engine/WindowMessages.h"
#include "agent/engine/trust/TTrustKeys.h"
#include "agent/engine/trust/TTrustState.h"
#include "unit/agent/shell/ShellTestUtil.h"

namespace nxr {
namespace {

using engine::TPassRecord;

struct ToolRun {
  int Exit = -1;
  std::string Out;
  std::string FirstLine() const { return Out.substr(0, Out.find('\n')); }
};

// The tool through the system's shell (cmd.exe under wine on Windows);
// standard output only, as a monitoring system reads it.
ToolRun Status(const test::TempDir& dir, const std::string& args) {
  // The redirection sends only standard output to the file, so anything the tool prints on
  // standard error never reaches Out.
  const std::string out = dir / "stdout.txt";
  const std::string line = test::NativePath(NXUPD_CONFIG_EXE) + " status " + args + " >" + test::NativePath(out);
  // On POSIX std::system returns a wait status rather than the exit code, so it is decoded below;
  // on Windows it is the command's exit code as is.
  const int rc = std::system(line.c_str());
  ToolRun r;
#ifdef _WIN32
  r.Exit = rc;
#else
  // A run killed by a signal gives -1, which matches no expected exit code, so the case fails
  // instead of passing by chance.
  r.Exit = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
  r.Out = dir.Read("stdout.txt");
  return r;
}

// An installation whose service, tray and trust state folders are the test's own.
struct Fixture {
  test::AgentInstallation inst;
  // Members are initialised in declaration order, so inst already exists when these MakeDir calls
  // create the state, cache and units folders inside it.
  test::ScopedEnv state{"NXR_AGENT_STATE_DIR", inst.Dir().MakeDir("state")};
  test::ScopedEnv cache{"XDG_CACHE_HOME", inst.Dir().MakeDir("cache")};
  test::ScopedEnv units{"NXR_SYSTEMD_DIR", inst.Dir().MakeDir("units")};
  // Each Fixture takes the next std::rand value, so consecutive fixtures in one process get a new
  // session id.
  test::ScopedEnv session{"NXR_SESSION_ID", "status-test-" + std::to_string(std::rand())};
  Fixture() { inst.Complete("[AutoUpdate]\nenabled=1\n"); }
  std::string Upgrades() const { return inst.Upgrades() + "/"; }
  void Record(const TPassRecord& r) const {
    // Writing the file replaces any earlier record, so a case holds at most one pass outcome
    // record.
    inst.Dir().Write("upgrades/passoutcome.log", engine::PassRecordText(r));
  }
  void Keys() {
    // Aggregate initialisation sets the first two bytes and zeroes the other thirty; the key built
    // from them is registered in Base64 with the upgrades folder and ini file.
    unsigned char bytes[32] = {7, 1};
    inst.SetRegistry(inst.Upgrades(), inst.IniFile(), {}, engine::TTrustKey::FromBytes(bytes).Base64());
  }
  // Sequence 42 and site "example" are the values the cases and the Python checks look for; a
  // failed write throws so the case stops instead of testing a missing file.
  std::string TrustState(std::int64_t expires) const {
    engine::TTrustState s;
    s.Sequence = 42;
    s.Site = "example";
    s.Expires = expires;
    const std::string path = inst.Dir() / "state/updtrust.dat";
    if (!engine::WriteTrustState(path, s)) throw std::runtime_error("cannot write the trust state");
    return path;
  }
};

// Builds a record that ended `ago` seconds before now; a negative successAgo leaves LastSuccess
// unset. For example Pass(kStatePartly, kHour, 2 * kHour) ends an hour ago, with a success two
// hours ago and item 15 missing, which the "partly" case expects as "missing 15".
TPassRecord Pass(std::int32_t state, std::int64_t ago, std::int64_t successAgo, std::string cause = {}) {
  const std::int64_t now = std::time(nullptr);
  TPassRecord r;
  r.Ended = now - ago;
  r.State = state;
  r.Outcome = engine::PassOutcomeText(state);
  r.Cause = std::move(cause);
  r.InPlace = {13, 14};
  // Only the partly state lists a missing item; every record has 13 and 14 in place.
  r.Missing = state == engine::kStatePartly ? std::vector<std::int32_t>{15} : std::vector<std::int32_t>{};
  if (successAgo >= 0) {
    r.LastSuccess = now - successAgo;
    r.LastSuccessState = engine::kStateAllInPlace;
  }
  return r;
}

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

TEST(ConfigStatus, ExitCodeAndFirstLineFollowTheAgentsFiles) {
  const std::string kCause = "http://host/upload/update/xml/cvupd_2025.xml: connection refused (direct)";
  // An empty alsoShown always passes, because find("") returns 0 on any output.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::string args;
    int exit;
    std::string firstLine;  // the line starts with it
    std::string alsoShown;  // somewhere in the output
  };
  // In the max-age cases 100 hours reads "4 d 4 h": over the default 72 hours it warns, while
  // --max-age 200 keeps the same record OK.
  const Case cases[] = {
      {"success", [](Fixture& f) { f.Record(Pass(engine::kStateAllInPlace, kHour, kHour)); }, "", 0,
       "NXUPD OK - last pass 1 h 0 min ago: all updates in place (state 2) | last_pass_age=",
       "updates          installed unknown"},
      {"partly", [](Fixture& f) { f.Record(Pass(engine::kStatePartly, kHour, 2 * kHour)); }, "", 1,
       "NXUPD WARNING - last pass: some updates could not be downloaded (state 6) |", "missing 15"},
      {"no server, with its cause",
       [&](Fixture& f) { f.Record(Pass(engine::kStateNoServer, kHour, 2 * kHour, kCause)); }, "", 1,
       "NXUPD WARNING - last pass: no server reachable (state 5) |", "cause            " + kCause},
      {"refused", [](Fixture& f) { f.Record(Pass(engine::kStateBadSignature, kHour, 2 * kHour)); }, "", 2,
       "NXUPD CRITICAL - last pass: refused: the signature does not match (state 9)", ""},
      {"signature expired",
       [](Fixture& f) {
         f.Keys();
         f.Record(Pass(engine::kStateAllInPlace, kHour, kHour));
         // The pass itself succeeded, so CRITICAL can only come from the trust state, which
         // expired an hour ago; Keys comes first, which registers the key the trust state is read
         // with.
         f.TrustState(std::time(nullptr) - kHour);
       },
       "", 2, "NXUPD CRITICAL - the signature expired ", "site example, sequence 42"},
      {"signature expires within 7 days",
       [](Fixture& f) {
         f.Keys();
         f.Record(Pass(engine::kStateAllInPlace, kHour, kHour));
         // Three days and one hour ahead, so the remaining time still reads "3 d" after the
         // seconds the run takes, and lies inside the 7-day warning window.
         f.TrustState(std::time(nullptr) + 3 * kDay + kHour);
       },
       "", 1, "NXUPD WARNING - the signature expires in 3 d ", "signature_expires_in="},
      {"no success for longer than --max-age",
       [](Fixture& f) { f.Record(Pass(engine::kStateNothing, 100 * kHour, 100 * kHour)); }, "", 1,
       "NXUPD WARNING - no successful pass for 4 d 4 h (over 72 h) |", "last_success_age="},
      {"an older success within a longer --max-age",
       [](Fixture& f) { f.Record(Pass(engine::kStateNothing, 100 * kHour, 100 * kHour)); }, "--max-age 200", 0,
       "NXUPD OK - last pass 4 d 4 h ago: nothing new to download (state 0)", ""},
      {"no record at all", [](Fixture&) {}, "", 1, "NXUPD WARNING - no pass recorded yet", "none recorded"},
      {"a fresh download state record only",
       [](Fixture& f) { f.inst.Dir().Write("upgrades/downloadstate.log", std::string(10, '\0')); }, "", 1,
       "NXUPD WARNING - no pass recorded yet", ""},
      {"the download state record alone",
       [](Fixture& f) {
         // A download state record alone counts as a pass, while the ten zero bytes of the case
         // before it count as no pass.
         f.inst.Dir().Write("upgrades/downloadstate.log",
                            engine::DownloadStateBytes(engine::kStateNoServer, -1, 0, 0, engine::NowAsDateTime()));
       },
       "", 1, "NXUPD WARNING - last pass: no server reachable (state 5) | last_pass_age=", ""},
      {"a record that is no record",
       [](Fixture& f) { f.inst.Dir().Write("upgrades/passoutcome.log", "state=2\n"); }, "", 3,
       "NXUPD UNKNOWN - cannot read ", "not a pass outcome record"},
      {"a folder in the record's place",
       [](Fixture& f) { f.inst.Dir().MakeDir("upgrades/passoutcome.log"); }, "", 3,
       "NXUPD UNKNOWN - cannot read ", "passoutcome.log"},
      {"the upgrades folder missing", [](Fixture& f) { std::filesystem::remove_all(f.inst.Upgrades()); }, "", 3,
       "NXUPD UNKNOWN - the upgrades folder ", "does not exist"},
      {"no upgrades folder in the registry", [](Fixture& f) { f.inst.SetRegistry({}, f.inst.IniFile()); }, "", 3,
       "NXUPD UNKNOWN - the upgrades folder is not known", ""},
      {"a bad option", [](Fixture&) {}, "--max-age=-5", 3, "NXUPD UNKNOWN - bad options", ""},
  };
  // Each case gets a fresh Fixture, so files and environment from one case do not carry into the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    const ToolRun r = Status(f.inst.Dir(), c.args);
    EXPECT_EQ(r.Exit, c.exit) << r.Out;
    // rfind with position 0 can only match at the start, so this tests that the first line begins
    // with the expected text.
    EXPECT_EQ(r.FirstLine().rfind(c.firstLine, 0), 0u) << r.Out;
    EXPECT_NE(r.Out.find(c.alsoShown), std::string::npos) << r.Out;
    // One short line; the plugin's separator at most once.
    EXPECT_LE(r.FirstLine().size(), 300u) << r.Out;
    // The whole output is counted, not only the first line, so a second '|' anywhere fails the
    // case.
    EXPECT_LE(std::count(r.Out.begin(), r.Out.end(), '|'), 1) << r.Out;
  }
}

#ifndef _WIN32
// Returns the command's exit code, or -1 when it did not exit normally.
int Shell(const std::string& line) {
  const int rc = std::system(line.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// --json is one object with every key; --prometheus is what a real parser of
// the text format reads (Debian's python3-prometheus-client, so the system's
// python3), and it replaces the file without leaving a
// temporary one beside it.
TEST(ConfigStatus, JsonAndPrometheusOutputsParse) {
  Fixture f;
  f.Keys();
  // A partly record gives WARNING with exit 1; its cause must come back unchanged in the JSON.
  f.Record(Pass(engine::kStatePartly, kHour, 2 * kHour, "http://h/x.xml: timed out (direct)"));
  // The JSON check expects 12 installed updates from this file's two entries, 11 and 12.
  f.inst.Dir().Write("upgrades/dbstate.xml",
                     "<?xml version=\"1.0\"?><root><updateInfo><u id=\"11\"/><u id=\"12\"/></updateInfo></root>");
  const std::int64_t expires = std::time(nullptr) + 30 * kDay;
  f.TrustState(expires);
  const std::string metricsDir = f.inst.Dir().MakeDir("metrics");
  const std::string prom = metricsDir + "/nxupd.prom";
  // Stale content is put in place so the check proves the run replaced the file.
  f.inst.Dir().Write("metrics/nxupd.prom", "old content\n");
  const ToolRun r = Status(f.inst.Dir(), "--json --prometheus " + prom);
  ASSERT_EQ(r.Exit, 1) << r.Out;
  // The JSON is saved to a file so the Python script can load it by path.
  f.inst.Dir().Write("status.json", r.Out);

  // The key sets are compared exactly, so a key added or dropped on either side fails the check.
  const std::string checkJson = R"PY(
import json, sys
o = json.load(open(sys.argv[1], encoding="utf-8"))
assert set(o) == {"status","exit","reasons","last_pass","last_success","updates","trust","next_due","service","tray","unreadable"}, sorted(o)
assert o["status"] == "WARNING" and o["exit"] == 1, o
assert o["last_pass"]["state"] == 6 and o["last_pass"]["cause"] == "http://h/x.xml: timed out (direct)", o
assert set(o["last_pass"]) == {"ended","ended_unix","state","outcome","cause"}
assert o["last_pass"]["ended"].endswith("Z") and isinstance(o["last_pass"]["ended_unix"], int)
assert set(o["last_success"]) == {"ended","ended_unix","state"}
assert o["updates"] == {"installed": 12, "in_place": [13, 14], "missing": [15]}, o["updates"]
assert o["trust"]["checked"] is True and o["trust"]["sequence"] == 42 and o["trust"]["site"] == "example"
assert set(o["trust"]) == {"checked","root_version","site","sequence","expires","expires_unix"}
assert o["service"] == "not installed" and o["tray"] == "not running" and o["unreadable"] == []
)PY";
  f.inst.Dir().Write("check_json.py", checkJson);
  // python3 exits with 0 only when every assert holds; a failing assert gives a nonzero code and
  // the message on standard error.
  EXPECT_EQ(Shell("/usr/bin/python3 " + (f.inst.Dir() / "check_json.py") + " " + (f.inst.Dir() / "status.json")), 0) << r.Out;

  // The last assert requires the first three names to be present and next_due to be absent, since
  // settings.ini has no download task yet.
  const std::string checkProm = R"PY(
import sys
from prometheus_client.parser import text_string_to_metric_families
families = {f.name: f for f in text_string_to_metric_families(open(sys.argv[1]).read())}
for f in families.values():
    assert f.type == "gauge" and f.documentation, f
value = lambda n: families[n].samples[0].value
assert value("nxupd_status") == 1
assert value("nxupd_last_pass_state") == 6
assert value("nxupd_updates_missing") == 1
assert value("nxupd_updates_installed") == 12
assert value("nxupd_trust_sequence") == 42
assert value("nxupd_signature_expiry_timestamp_seconds") == int(sys.argv[2])
assert value("nxupd_service_running") == 0
assert {"nxupd_last_pass_timestamp_seconds", "nxupd_last_success_timestamp_seconds", "nxupd_trust_root_version",
        "nxupd_next_due_timestamp_seconds"} - set(families) == {"nxupd_next_due_timestamp_seconds"}, sorted(families)
)PY";
  f.inst.Dir().Write("check_prom.py", checkProm);
  // The expiry is passed on the command line so the script compares it exactly with the timestamp
  // the test wrote.
  EXPECT_EQ(Shell("/usr/bin/python3 " + (f.inst.Dir() / "check_prom.py") + " " + prom + " " + std::to_string(expires)), 0)
      << f.inst.Dir().Read("metrics/nxupd.prom");
  std::vector<std::string> names;
  // The directory must hold only nxupd.prom, with no temporary file left beside it.
  for (const auto& e : std::filesystem::directory_iterator(metricsDir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"nxupd.prom"});

  // A daily task gives the next due time.
  f.inst.Dir().Write("settings.ini",
                     "[AutoUpdate]\nenabled=1\n[DownloadTasks]\nTask1=Daily\n[Daily]\nTaskType=1\nHour=2\nMin=30\n");
  // A second run with the daily task must show the next due time in the text output and in the
  // metrics file.
  const ToolRun text = Status(f.inst.Dir(), "--prometheus " + prom);
  EXPECT_NE(text.Out.find("next due         "), std::string::npos);
  EXPECT_NE(f.inst.Dir().Read("metrics/nxupd.prom").find("nxupd_next_due_timestamp_seconds "), std::string::npos)
      << text.Out << f.inst.Dir().Read("settings.ini");
}

// The service's state as systemd tells it; an answer that does not come in
// time is unknown, not a hang.
TEST(ConfigStatus, AsksSystemdWhetherTheServiceRuns) {
  Fixture f;
  f.Record(Pass(engine::kStateAllInPlace, kHour, kHour));
  // With a unit file the service is installed, so its state comes from systemctl, unlike the JSON
  // test's "not installed".
  f.inst.Dir().Write("units/LexoraUpdSvc.service", "[Service]\nExecStart=/bin/true\n");
  struct Case {
    const char* script;
    const char* shown;
    // An empty metric means the metrics file must not contain nxupd_service_running at all.
    const char* metric;  // empty: left out
  } cases[] = {
      {"echo active", "service          running\n", "nxupd_service_running 1"},
      {"echo inactive; exit 3", "service          not running\n", "nxupd_service_running 0"},
      {"echo activating; exit 3", "service          unknown (starting)\n", ""},
      {"echo 'System has not been booted with systemd' >&2; exit 1",
       "service          unknown (systemctl: System has not been booted with systemd)\n", ""},
      {"exec sleep 60", "service          unknown (", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    f.inst.Dir().Write("systemctl", std::string("#!/bin/sh\n[ \"$1 $2\" = \"is-active LexoraUpdSvc.service\" ] || exit 9\n") +
                                        c.script + "\n");
    // owner_all includes the execute permission the script needs to run.
    std::filesystem::permissions(f.inst.Dir() / "systemctl", std::filesystem::perms::owner_all);
    test::ScopedEnv systemctl("NXR_SYSTEMCTL", f.inst.Dir() / "systemctl");
    const ToolRun r = Status(f.inst.Dir(), "--prometheus " + (f.inst.Dir() / "m.prom"));
    // The exit code is 0 in every case, so the service's state, even unknown, does not change the
    // plugin status.
    EXPECT_EQ(r.Exit, 0) << r.Out;
    EXPECT_NE(r.Out.find(c.shown), std::string::npos) << r.Out;
    const std::string metrics = f.inst.Dir().Read("m.prom");
    // A nonempty metric must appear in the file; the sleeping script checks only the "unknown ("
    // prefix, since the run must give up rather than wait the full 60 seconds.
    if (*c.metric)
      EXPECT_NE(metrics.find(c.metric), std::string::npos) << metrics;
    else
      EXPECT_EQ(metrics.find("nxupd_service_running"), std::string::npos) << metrics;
  }
}
#endif

}  // namespace
}  // namespace nxr
