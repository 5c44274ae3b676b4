// Both downloaders against our fault server: for each way the server fails,
// how often each document is asked for (the retries), which messages the pass
// prints in which order, and what state it records. The two downloaders differ
// on purpose: the HTTP downloader tries a parts list four times and waits for
// the assembled file, the XML downloader three times; the HTTP downloader
// re-asks a manifest that got no status at once and watches the manifest's
// time, the XML downloader does neither; a bad part costs the HTTP downloader
// three fetches and the XML downloader four.
#include <gtest/gtest.h>

#include "support/FaultHttpServer.h"
#include "tests/integration/agent/AgentPass.h"

namespace nxr::test {
namespace {

using std::chrono::milliseconds;

enum class Target { Manifest, PartsList, Part2 };

struct FaultCase {
  const char* name;
  const char* mode;
  Target target;
  FaultRule rule;
  int targetRequests;  // requests of the faulted document
  int part3Requests;   // of the faulted update's third part; -1: not looked at
  int exit;
  Messages messages;
  int state;  // of the download state record (a pass that reaches no server records 5 too); -9: no record
  bool faultedInPlace;
  bool otherInPlace;
  // The pass's unit of pauses; 0: PauseMs().
  int pauseMs = 0;
};

const Messages kNoConnection{"WM_UPD_STARTED", "WM_UPD_ERROR_ICON", "WM_UPD_NO_CONNECTION"};
const Messages kHttpDone{"WM_UPD_STARTED", "WM_UPD_IDLE", "WM_UPD_READY"};
const Messages kXmlDone{"WM_UPD_STARTED", "WM_UPD_READY", "WM_UPD_IDLE"};
const Messages kHttpPartly{"WM_UPD_STARTED", "WM_UPD_INCOMPLETE", "WM_UPD_READY"};
const Messages kXmlPartly{"WM_UPD_STARTED", "WM_UPD_READY", "WM_UPD_INCOMPLETE"};
constexpr int kNoRecord = -9;

// The pass's timers run at PauseMs() for every 10 s; the manifest's watchdog
// (30 s) thus fires after 3 * PauseMs(), 150 ms (450 ms under wine). A stall
// of 300 ms is well short of the one-second floor of the downloads' own stall
// time-out; the manifest's watchdog is shown against a stall that lasts
// until the server stops, so that a slow machine cannot make it look passed.
const milliseconds kStall{300};
const milliseconds kEndlessStall{120000};
// A manifest that must be answered (or refused) within the watchdog gets a
// unit of a second, a 3 s watchdog: under wine on a loaded machine the
// client's report of a closed connection took longer than 450 ms.
constexpr int kRoomyPauseMs = 1000;

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name << " " << c.mode; }

const FaultCase kFaultCases[] = {
    // Manifest.
    {"manifest_404", "http", Target::Manifest, {Fault::Status, 404}, 1, 0, 5, kNoConnection, 5, false, false},
    {"manifest_404", "xml", Target::Manifest, {Fault::Status, 404}, 1, 0, 5, kNoConnection, 5, false, false},
    {"manifest_no_status_3_times", "http", Target::Manifest, {Fault::NoStatus, 0, 3}, 4, 1, 0, kHttpDone, 2, true, true, kRoomyPauseMs},
    {"manifest_no_status_3_times", "xml", Target::Manifest, {Fault::NoStatus, 0, 3}, 1, 0, 5, kNoConnection, 5, false, false},
    {"manifest_stalls", "http", Target::Manifest, {Fault::Slow, 0, -1, kEndlessStall}, 1, 0, 5, kNoConnection, 5, false, false},
    {"manifest_stalls", "xml", Target::Manifest, {Fault::Slow, 0, -1, kStall}, 1, 1, 0, kXmlDone, 2, true, true},
    // Parts list of the first update.
    {"list_404", "http", Target::PartsList, {Fault::Status, 404}, 4, 0, 6, kHttpPartly, 6, false, true},
    {"list_404", "xml", Target::PartsList, {Fault::Status, 404}, 3, 0, 6, kXmlPartly, 6, false, true},
    {"list_500_3_times", "http", Target::PartsList, {Fault::Status, 500, 3}, 4, 1, 0, kHttpDone, 2, true, true},
    {"list_500_3_times", "xml", Target::PartsList, {Fault::Status, 500, 3}, 3, 0, 6, kXmlPartly, 6, false, true},
    {"list_500_2_times", "xml", Target::PartsList, {Fault::Status, 500, 2}, 3, 1, 0, kXmlDone, 2, true, true},
    // Second part of the first update.
    {"part_500", "http", Target::Part2, {Fault::Status, 500}, 3, 0, 6, kHttpPartly, 6, false, true},
    {"part_500", "xml", Target::Part2, {Fault::Status, 500}, 4, 0, 6, kXmlPartly, 6, false, true},
    {"part_reset_once", "http", Target::Part2, {Fault::Reset, 0, 1}, 2, 1, 0, kHttpDone, 2, true, true},
    {"part_reset_once", "xml", Target::Part2, {Fault::Reset, 0, 1}, 2, 1, 0, kXmlDone, 2, true, true},
    {"part_truncated", "http", Target::Part2, {Fault::Truncate}, 3, 0, 6, kHttpPartly, 6, false, true},
    {"part_truncated", "xml", Target::Part2, {Fault::Truncate}, 4, 0, 6, kXmlPartly, 6, false, true},
    {"part_never_matches", "http", Target::Part2, {Fault::Corrupt}, 3, 1, 6, kHttpPartly, 6, false, true},
    {"part_never_matches", "xml", Target::Part2, {Fault::Corrupt}, 4, 1, 6, kXmlPartly, 6, false, true},
    {"part_matches_second_time", "http", Target::Part2, {Fault::Corrupt, 0, 1}, 2, 1, 0, kHttpDone, 2, true, true},
    {"part_matches_second_time", "xml", Target::Part2, {Fault::Corrupt, 0, 1}, 2, 1, 0, kXmlDone, 2, true, true},
};

class FaultTest : public AgentPass, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, RetriesMessagesAndState) {
  const auto& c = GetParam();
  FaultHttpServer server(www);
  auto& tree = Tree(server.BaseUrl());
  const auto& faulted = tree.Publish({.id = 21, .size = 12000, .updver = 2, .partSize = 4096});
  const auto& other = tree.Publish({.id = 22, .size = 8000, .updver = 2, .partSize = 4096});
  ASSERT_EQ(faulted.partPaths.size(), 3u);
  const std::string target = c.target == Target::Manifest    ? std::string(kManifestPath)
                             : c.target == Target::PartsList ? faulted.partsListPath
                                                             : faulted.partPaths[1];
  server.Script(target, c.rule);

  auto args = Args(c.mode, server.BaseUrl());
  if (c.pauseMs > 0) args.back() = std::to_string(c.pauseMs);
  auto r = Run(args);
  SCOPED_TRACE(Describe(r));
  EXPECT_EQ(r.exit, c.exit);
  EXPECT_EQ(r.messages, c.messages);
  EXPECT_EQ(server.Requests(target), c.targetRequests);
  if (c.part3Requests >= 0) {
    EXPECT_EQ(server.Requests(faulted.partPaths[2]), c.part3Requests);
  }

  const auto state = State();
  if (c.state == kNoRecord) {
    EXPECT_FALSE(state) << "state " << (state ? state->state : 0);
  } else {
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, c.state);
    EXPECT_NE(r.outcome.find("(state " + std::to_string(c.state) + ")"), std::string::npos) << r.outcome;
    // A pass that did not get everything says why, in its outcome line and
    // in the pass record.
    const bool success = c.state == 0 || c.state == 2;
    EXPECT_EQ(r.outcome.find("; cause: ") != std::string::npos, !success) << r.outcome;
    EXPECT_EQ(ReadFileText(upgrades + "/passoutcome.log").find("\ncause=") != std::string::npos, !success);
  }
  // The upgrade command marks a pass that went through its updates.
  EXPECT_EQ(UpgradeCommandWritten(), c.state != kNoRecord && c.state != 0 && c.state != 5);
  for (const auto& [u, inPlace] : {std::pair{&faulted, c.faultedInPlace}, std::pair{&other, c.otherInPlace}}) {
    if (inPlace) {
      ExpectInPlace(*u);
    } else {
      EXPECT_FALSE(Assembled(*u)) << u->id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name) + "_" + info.param.mode; });

class AgentOutcomeTest : public AgentPass {};

// A manifest that never gets a status line is asked again a bounded number
// of times, a pause apart, then the pass ends as one without a connection:
// a dead server cannot keep the agent spinning.
TEST_F(AgentOutcomeTest, HttpPassGivesUpOnAManifestWithoutStatus) {
  FaultHttpServer server(www);
  Tree(server.BaseUrl()).Publish({.id = 21, .size = 5000});
  server.Script(kManifestPath, {Fault::NoStatus});
  auto args = Args("http", server.BaseUrl());
  args.back() = std::to_string(kRoomyPauseMs);
  auto r = Run(args);
  EXPECT_EQ(server.Requests(kManifestPath), 4);
  EXPECT_EQ(r.exit, 5) << Describe(r);
  EXPECT_EQ(r.messages, (Messages{"WM_UPD_STARTED", "WM_UPD_ERROR_ICON", "WM_UPD_NO_CONNECTION"}));
  EXPECT_FALSE(UpgradeCommandWritten());
}

// No server at all: the automatic choice finds neither downloader able to
// reach it and records state 5; a pass without a local state fetches nothing.
TEST_F(AgentOutcomeTest, NoServerAndNoLocalState) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(FreePort());
  auto r = Run(Args("auto", nowhere));
  EXPECT_EQ(r.exit, 5) << Describe(r);
  EXPECT_EQ(r.messages, (Messages{"WM_UPD_STARTED", "WM_UPD_ERROR_ICON", "WM_UPD_NO_CONNECTION"}));
  ASSERT_TRUE(State());
  EXPECT_EQ(State()->state, 5);
  EXPECT_EQ(State()->id, -1);
  EXPECT_EQ(State()->total, 0);
  EXPECT_EQ(State()->done, 0);

  FaultHttpServer server(www);
  Tree(server.BaseUrl()).Publish({.id = 21, .size = 5000});
  std::filesystem::remove(upgrades + "/dbstate.xml");
  for (const char* mode : {"http", "xml"}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(upgrades + "/downloadstate.log");
    auto none = Run(Args(mode, server.BaseUrl()));
    EXPECT_EQ(none.messages, (Messages{"WM_UPD_STARTED", "WM_UPD_IDLE"})) << Describe(none);
    EXPECT_FALSE(State());
  }
  EXPECT_TRUE(server.RequestLog().empty());
}

// Under wine the program reads the prefix's registry, which holds no
// installation (tests/wine/agent-faults.sh makes a fresh prefix).
TEST_F(AgentOutcomeTest, MissingRegistryValues) {
  auto r = Run({"--mode", "http", "--pause-ms", "50"}, {{"NXR_REGISTRY_FILE", dir / "no-registry.ini"}});
  EXPECT_EQ(r.exit, 4) << Describe(r);
  EXPECT_EQ(r.messages, (Messages{"WM_UPD_NO_REGISTRY", "WM_UPD_ERROR_ICON"}));
}

TEST_F(AgentOutcomeTest, BadArguments) {
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--mode", "ftp"}, {"--limit", "fast"}, {"--no-such-option"}}) {
    auto b = Run(bad);
    EXPECT_EQ(b.exit, 2) << Describe(b);
    EXPECT_TRUE(b.messages.empty());
  }
}

}  // namespace
}  // namespace nxr::test
