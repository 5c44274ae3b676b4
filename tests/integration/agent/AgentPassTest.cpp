// Whole passes of both downloaders against nginx: several updates of both
// assembly modes, later passes over what is already in place, and a pass
// interrupted half-way that the next pass resumes without fetching the parts
// it already has. nginx's access log says what was requested.
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "support/NginxFixture.h"
#include "tests/integration/agent/AgentPass.h"

namespace nxr::test {
namespace {

const Messages kHttpDone{"WM_UPD_STARTED", "WM_UPD_IDLE", "WM_UPD_READY"};
const Messages kXmlDone{"WM_UPD_STARTED", "WM_UPD_READY", "WM_UPD_IDLE"};

// The record a finished pass leaves: the HTTP downloader has let go of its
// update (-1, 0, 0); the XML downloader still holds the last one it took up.
void ExpectFinalState(const std::optional<StateRecord>& s, int state, const std::string& mode,
                      const PublishedUpdate& last) {
  ASSERT_TRUE(s) << "no download state record";
  EXPECT_EQ(s->state, state);
  if (mode == "http") {
    EXPECT_EQ(s->id, -1);
    EXPECT_EQ(s->total, 0);
    EXPECT_EQ(s->done, 0);
  } else {
    EXPECT_EQ(s->id, last.id);
    EXPECT_EQ(s->total, last.size);
    EXPECT_EQ(s->done, last.size);
  }
  // Days since 30 December 1899, local time: within a day of now.
  const double now = static_cast<double>(std::time(nullptr)) / 86400.0 + 25569.0;
  EXPECT_NEAR(s->time, now, 1.0);
}

struct FullPassCase {
  const char* mode;
  int updver;
  Messages messages;
  int manifestRequests;  // the automatic choice probes the manifest once more
};

class FullPassTest : public AgentPass, public ::testing::WithParamInterface<FullPassCase> {};

TEST_P(FullPassTest, FetchesEveryNewUpdateOnceAndAssemblesIt) {
  const auto& c = GetParam();
  NginxFixture nginx(www);
  auto& tree = Tree(nginx.BaseUrl());
  // Part sizes that are no multiple of 3: with updver 1 part boundaries fall
  // inside groups of base64 characters.
  const auto& a = tree.Publish({.id = 11, .size = 10000, .updver = c.updver, .partSize = 4096});
  const auto& b = tree.Publish({.id = 12, .size = 1, .updver = c.updver, .partSize = 4096});
  const auto& d = tree.Publish({.id = 13, .size = 23456, .updver = c.updver, .partSize = 5000});
  const auto& withheld = tree.Publish({.id = 14, .size = 5000, .updver = c.updver, .state = 1});
  const auto& installed = tree.Publish({.id = 1, .size = 5000, .updver = c.updver});

  auto r = Run(Args(c.mode, nginx.BaseUrl()));
  ASSERT_EQ(r.exit, 0) << Describe(r);
  EXPECT_EQ(r.messages, c.messages);
  EXPECT_NE(r.outcome.find("(state 2)"), std::string::npos) << r.outcome;
  ExpectFinalState(State(), 2, c.mode == std::string("http") ? "http" : "xml", d);
  EXPECT_TRUE(UpgradeCommandWritten());

  for (const auto* u : {&a, &b, &d}) {
    ExpectInPlace(*u);
    EXPECT_EQ(nginx.Requests(u->partsListPath), 1) << u->id;
    for (const auto& p : u->partPaths) EXPECT_EQ(nginx.Requests(p), 1) << p;
    EXPECT_EQ(StoredParts(*u), 0) << "parts of an update in place are removed";
  }
  for (const auto* u : {&withheld, &installed}) {
    EXPECT_FALSE(Assembled(*u)) << u->id;
    EXPECT_EQ(nginx.Requests(u->partsListPath), 0) << u->id;
  }
  EXPECT_EQ(nginx.Requests(kManifestPath), c.manifestRequests);
  EXPECT_TRUE(std::filesystem::is_empty(parts)) << "parts folder left with files";
}

void PrintTo(const FullPassCase& c, std::ostream* os) { *os << c.mode << " updver " << c.updver; }

const FullPassCase kFullPassCases[] = {
    {"http", 1, kHttpDone, 1},
    {"http", 2, kHttpDone, 1},
    {"xml", 1, kXmlDone, 1},
    {"xml", 2, kXmlDone, 1},
    {"auto", 2, {"WM_UPD_STARTED", "WM_UPD_STARTED", "WM_UPD_READY", "WM_UPD_IDLE"}, 2},
};
INSTANTIATE_TEST_SUITE_P(Modes, FullPassTest, ::testing::ValuesIn(kFullPassCases), [](const auto& info) {
  return std::string(info.param.mode) + "_updver" + std::to_string(info.param.updver);
});

class LaterPassTest : public AgentPass, public ::testing::WithParamInterface<const char*> {};

TEST_P(LaterPassTest, UpdatesInPlaceAreNotFetchedAgainAndInstalledOnesNotTakenUp) {
  const std::string mode = GetParam();
  NginxFixture nginx(www);
  auto& tree = Tree(nginx.BaseUrl());
  const auto& a = tree.Publish({.id = 11, .size = 9000, .updver = 2});
  const auto& b = tree.Publish({.id = 12, .size = 9000, .updver = 1});
  ASSERT_EQ(Run(Args(mode, nginx.BaseUrl())).exit, 0);
  const auto before = nginx.AccessLog().size();

  // Still new to the installation, but already in place: nothing is fetched
  // beyond the manifest, and the pass ends as one that put them there.
  std::filesystem::remove(upgrades + "/upgradecomm.log");
  auto again = Run(Args(mode, nginx.BaseUrl()));
  EXPECT_EQ(again.exit, 0) << Describe(again);
  EXPECT_EQ(again.messages, mode == "http" ? kHttpDone : kXmlDone);
  ASSERT_TRUE(State());
  EXPECT_EQ(State()->state, 2);
  EXPECT_TRUE(UpgradeCommandWritten());
  EXPECT_EQ(nginx.AccessLog().size(), before + 1);
  ExpectInPlace(a);
  ExpectInPlace(b);

  // Installed: nothing to take up, no upgrade command.
  WriteDbState(upgrades + "/dbstate.xml", {1, 11, 12});
  std::filesystem::remove(upgrades + "/upgradecomm.log");
  auto none = Run(Args(mode, nginx.BaseUrl()));
  EXPECT_EQ(none.messages, (Messages{"WM_UPD_STARTED", "WM_UPD_ALL_LOADED"})) << Describe(none);
  ASSERT_TRUE(State());
  EXPECT_EQ(State()->state, 0);
  EXPECT_FALSE(UpgradeCommandWritten());
  EXPECT_EQ(nginx.AccessLog().size(), before + 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, LaterPassTest, ::testing::Values("http", "xml"));

class ResumeTest : public AgentPass, public ::testing::WithParamInterface<const char*> {};

TEST_P(ResumeTest, InterruptedPassIsResumedWithoutFetchingStoredPartsAgain) {
  const std::string mode = GetParam();
  // The tree's addresses name one port; two nginx serve it in turn, the
  // first with its fourth part held to a trickle so that the pass can be
  // interrupted while it fetches that part.
  const int port = FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto& u = Tree(base).Publish({.id = 31, .size = 8 * 4096, .updver = 2, .partSize = 4096});
  ASSERT_EQ(u.partPaths.size(), 8u);
  const std::string md5Of3 = parts + "/" + u.partNames[2].substr(0, u.partNames[2].size() - 4) + ".md5";

  std::set<std::string> stored;
  {
    NginxFixture slow(www, {.port = port, .slowPaths = {{u.partPaths[3], 1000}}});
    auto first = Run(Args(mode, base), {}, [&](Process& p) {
      for (int i = 0; i < 6000 && !std::filesystem::exists(md5Of3); ++i)
        if (p.Wait(std::chrono::milliseconds(10)) != -1) break;
      p.Signal(SIGINT);
    });
    ASSERT_EQ(first.exit, 3) << "the pass was to be interrupted while part 4 came in\n" << Describe(first);
    EXPECT_EQ(first.messages, (Messages{"WM_UPD_STARTED", "WM_UPD_CANCELLED"}));
    ASSERT_TRUE(State());
    EXPECT_EQ(State()->state, 3);
    EXPECT_FALSE(UpgradeCommandWritten()) << "a cancelled pass writes no upgrade command";
    EXPECT_FALSE(Assembled(u));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(slow.Requests(u.partPaths[k]), 1);
    for (int k = 4; k < 8; ++k) EXPECT_EQ(slow.Requests(u.partPaths[k]), 0);
    for (std::size_t k = 0; k < u.partNames.size(); ++k)
      if (std::filesystem::exists(parts + "/" + u.partNames[k]) &&
          std::filesystem::exists(parts + "/" + u.partNames[k].substr(0, u.partNames[k].size() - 4) + ".md5"))
        stored.insert(u.partPaths[k]);
  }
  EXPECT_GE(stored.size(), 3u);

  NginxFixture nginx(www, {.port = port});
  auto second = Run(Args(mode, base));
  ASSERT_EQ(second.exit, 0) << Describe(second);
  ExpectInPlace(u);
  for (const auto& p : u.partPaths) EXPECT_EQ(nginx.Requests(p), stored.count(p) ? 0 : 1) << p;
}

INSTANTIATE_TEST_SUITE_P(Modes, ResumeTest, ::testing::Values("http", "xml"));

}  // namespace
}  // namespace nxr::test
