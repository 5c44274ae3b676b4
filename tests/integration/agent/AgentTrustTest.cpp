// The life of an update site's keys, as whole passes of the agent see it:
// roots taken only by thresholds of the old and the new root keys, a stolen
// signing key recovered from by the maker alone, another site's documents,
// a clock set back, a trust state that is not the agent's own. The site is
// published unsigned by the real publisher; its signature and root documents
// are made here with the maker's keys, so that each case controls them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "agent/engine/trust/TContentHash.h"
#include "agent/engine/trust/TRootDocument.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "support/NginxFixture.h"
#include "tests/integration/agent/AgentPass.h"
#include "tools/nxupd-publish/SigningKey.h"

namespace nxr::test {
namespace {

using engine::TRootDocument;
using engine::TSignedManifest;
using tools::TSigningKey;

constexpr std::uint64_t kMaxSequence = 9223372036854775807ull;

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The maker's keys and the documents it serves beside the manifest.
struct Maker {
  std::string manifest;  // the served manifest's path
  TSigningKey configured = TSigningKey::Generate();  // the installations' UpdateKeys: root version 0
  std::vector<TSigningKey> offline;   // root keys of root 1, 2 of 3
  std::vector<TSigningKey> offline2;  // root keys of a later root
  TSigningKey online = TSigningKey::Generate();
  TSigningKey online2 = TSigningKey::Generate();

  Maker() {
    for (int i = 0; i < 3; ++i) {
      offline.push_back(TSigningKey::Generate());
      offline2.push_back(TSigningKey::Generate());
    }
  }
  static engine::TTrustKeys Keys(const std::vector<TSigningKey>& ks) {
    engine::TTrustKeys out;
    for (const auto& k : ks) out.Add(k.Public());
    return out;
  }
  TRootDocument Root(std::uint64_t version, const std::vector<TSigningKey>& rootKeys, const TSigningKey& signing,
                     std::uint64_t floor = 0, const std::string& site = "updates") const {
    TRootDocument r;
    r.Site = site;
    r.Version = version;
    r.Expires = Now() + 365 * 86400;
    r.SequenceFloor = floor;
    r.RootThreshold = 2;
    r.RootKeys = Keys(rootKeys);
    r.SigningKeys.Add(signing.Public());
    return r;
  }
  // Serves root document r as version `as`, signed by `by`.
  void ServeRoot(TRootDocument r, std::initializer_list<const TSigningKey*> by, std::uint64_t as = 0) {
    for (const TSigningKey* k : by) r.Signatures.push_back(k->Sign(r.SignedText()));
    WriteFile(manifest + "." + std::to_string(as ? as : r.Version) + ".root", r.Document());
  }
  void ServeRootBytes(std::uint64_t as, const std::string& bytes) {
    WriteFile(manifest + "." + std::to_string(as) + ".root", bytes);
  }
  std::string RootBytes(std::uint64_t version) const { return ReadFile(manifest + "." + std::to_string(version) + ".root"); }
  // Signs the served manifest as publication `sequence` under `root`.
  void Sign(std::uint64_t root, std::uint64_t sequence, std::initializer_list<const TSigningKey*> by,
            const std::string& site = "updates") {
    const std::string m = ReadFile(manifest);
    TSignedManifest s;
    s.Site = site;
    s.RootVersion = root;
    s.Sequence = sequence;
    s.Issued = Now() - 60;
    s.Expires = Now() + 86400;
    s.ManifestSize = static_cast<std::int64_t>(m.size());
    s.ManifestHash = engine::TContentHash::Of(m);
    for (const TSigningKey* k : by) s.Signatures.push_back(k->Sign(s.SignedText()));
    WriteFile(manifest + ".sig", s.Document());
  }
};

// One pass's outcome: its state code, or -2 when the outcome line has none.
int StateOf(const PassResult& r) {
  const std::size_t at = r.outcome.rfind("(state ");
  if (at == std::string::npos) return -2;
  return std::atoi(r.outcome.c_str() + at + 7);
}

class TrustPass : public AgentPass {
 public:
  std::string trustState;
  std::vector<std::string> extra;
  std::map<std::string, std::string> env;

  void SetUp() override {
    AgentPass::SetUp();
    if (IsSkipped()) return;
    trustState = dir / "trust.dat";
  }
  PassResult Pass(const std::string& mode, NginxFixture& nginx, const Maker& maker) {
    auto args = Args(mode, nginx.BaseUrl());
    // A walk through the roots is several requests, each under the manifest's
    // watchdog (3 pause units): under wine a loaded machine gets more room.
    if (PassUnderWine())
      for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--pause-ms") args[i + 1] = std::to_string(3 * PauseMs());
    args.insert(args.end(), {"--key", maker.configured.Public().Base64(), "--trust-state", trustState});
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, env);
  }
};

struct TrustCase {
  const char* name;
  // Serves the site's documents and runs the passes; returns the last one.
  std::function<PassResult(TrustPass&, const std::string& mode, NginxFixture&, Maker&)> run;
  int state;  // of the last pass
  bool linuxOnly = false;
};

// A pass that took the site: its updates are in place, now or already.
bool Took(int state) { return state == 2 || state == 0; }

const TrustCase kCases[] = {
    {"Root1TakenWithTheConfiguredKeyAndTwoOfItsOwn",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       m.ServeRoot(m.Root(1, m.offline, m.online), {&m.configured, &m.offline[0], &m.offline[1]});
       m.Sign(1, 1, {&m.online});
       return t.Pass(mode, n, m);
     },
     2},
    {"Root2ByOneKeyOfThe2of3Root1Refused",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       m.ServeRoot(m.Root(1, m.offline, m.online), {&m.configured, &m.offline[0], &m.offline[1]});
       m.ServeRoot(m.Root(2, m.offline2, m.online2), {&m.offline[0], &m.offline2[0], &m.offline2[1]});
       m.Sign(2, 1, {&m.online2});
       return t.Pass(mode, n, m);
     },
     8},
    {"Root2ByTwoKeysOfRoot1Taken",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       m.ServeRoot(m.Root(1, m.offline, m.online), {&m.configured, &m.offline[0], &m.offline[1]});
       m.ServeRoot(m.Root(2, m.offline2, m.online2),
                   {&m.offline[0], &m.offline[2], &m.offline2[0], &m.offline2[1]});
       m.Sign(2, 1, {&m.online2});
       return t.Pass(mode, n, m);
     },
     2},
    {"RootSignedOnlyByTheNewKeysRefused",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       m.ServeRoot(m.Root(1, m.offline, m.online), {&m.offline[0], &m.offline[1], &m.offline[2]});
       m.Sign(1, 1, {&m.online});
       return t.Pass(mode, n, m);
     },
     8},
    {"OldRootReplayedAfterARotationRefused",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       m.ServeRoot(m.Root(1, m.offline, m.online), {&m.configured, &m.offline[0], &m.offline[1]});
       m.Sign(1, 1, {&m.online});
       const PassResult first = t.Pass(mode, n, m);
       EXPECT_EQ(StateOf(first), 2) << Describe(first);
       // The site's version 2 is root 1 again, and a publication says it is root 2.
       m.ServeRootBytes(2, m.RootBytes(1));
       m.Sign(2, 2, {&m.online});
       return t.Pass(mode, n, m);
     },
     10},
    {"RootThatSkipsAVersionRefused",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       m.ServeRoot(m.Root(2, m.offline, m.online), {&m.configured, &m.offline[0], &m.offline[1]}, 1);
       m.Sign(1, 1, {&m.online});
       return t.Pass(mode, n, m);
     },
     7},
    {"StolenSigningKeyAtTheLargestSequenceRecoveredByOneRootAndOnePublication",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       m.ServeRoot(m.Root(1, m.offline, m.online), {&m.configured, &m.offline[0], &m.offline[1]});
       // The thief's publication, taken by every agent.
       m.Sign(1, kMaxSequence, {&m.online});
       const PassResult poisoned = t.Pass(mode, n, m);
       EXPECT_EQ(StateOf(poisoned), 2) << Describe(poisoned);
       // The maker's next publication is refused...
       m.Sign(1, 5, {&m.online});
       const PassResult refused = t.Pass(mode, n, m);
       EXPECT_EQ(StateOf(refused), 10) << Describe(refused);
       // ... until one new root, with a new signing key and a floor, and one publication.
       m.ServeRoot(m.Root(2, m.offline, m.online2, 5), {&m.offline[1], &m.offline[2]});
       m.Sign(2, 5, {&m.online2});
       const PassResult recovered = t.Pass(mode, n, m);
       EXPECT_TRUE(Took(StateOf(recovered))) << Describe(recovered);
       // The stolen key is refused from then on, whatever root it names.
       m.Sign(1, kMaxSequence, {&m.online});
       const PassResult old = t.Pass(mode, n, m);
       EXPECT_EQ(StateOf(old), 10) << Describe(old);
       m.Sign(2, kMaxSequence, {&m.online});
       return t.Pass(mode, n, m);
     },
     8},
    {"AnotherSitesDocumentsRefused",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       t.extra = {"--site", "branch-b"};
       m.Sign(0, 1, {&m.configured}, "branch-a");
       return t.Pass(mode, n, m);
     },
     14},
    {"AnotherSitesRootRefused",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       m.Sign(0, 1, {&m.configured}, "branch-b");
       const PassResult first = t.Pass(mode, n, m);
       EXPECT_EQ(StateOf(first), 2) << Describe(first);
       m.ServeRoot(m.Root(1, m.offline, m.online, 0, "branch-a"), {&m.configured, &m.offline[0], &m.offline[1]});
       m.Sign(1, 2, {&m.online}, "branch-a");
       return t.Pass(mode, n, m);
     },
     14},
    {"OneKeyTwiceUnderThreshold2Refused",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       t.extra = {"--key", m.online.Public().Base64(), "--keys-threshold", "2"};
       m.Sign(0, 1, {&m.configured, &m.configured});
       return t.Pass(mode, n, m);
     },
     8},
    {"TwoKeysUnderThreshold2Taken",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       t.extra = {"--key", m.online.Public().Base64(), "--keys-threshold", "2"};
       m.Sign(0, 1, {&m.configured, &m.online});
       return t.Pass(mode, n, m);
     },
     2},
    {"ClockSetBackBeforeTheLastIssueTimeRefused",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       m.Sign(0, 1, {&m.configured});
       const PassResult first = t.Pass(mode, n, m);
       EXPECT_EQ(StateOf(first), 2) << Describe(first);
       if (mode == "xml") {
         t.env["LD_PRELOAD"] = NXR_FAKETIME_LIB;
         t.env["FAKETIME"] = "-40d";
         t.env["FAKETIME_DONT_RESET"] = "1";
       } else {
         // The asynchronous pass's timers stop under libfaketime (asio's
         // timerfd is shifted with the clock): the same moment is made by
         // moving the accepted issue time 40 days ahead of the clock instead.
         std::string state = ReadFile(t.trustState);
         const std::size_t at = state.find("issued ") + 7;
         const std::size_t end = state.find('\n', at);
         state.replace(at, end - at, std::to_string(Now() + 40 * 86400));
         WriteFile(t.trustState, state);
       }
       const PassResult back = t.Pass(mode, n, m);
       EXPECT_NE(back.errors.find("this computer's clock"), std::string::npos) << Describe(back);
       if (mode == "xml") {
         // nginx's Date header shows the site valid: the log says how far off the clock is.
         EXPECT_NE(back.errors.find("clock is 40 days behind"), std::string::npos) << Describe(back);
       }
       return back;
     },
     15, true},
    {"TrustStateSequenceMinusOneRefusedAndKept",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       m.Sign(0, 1, {&m.configured});
       const std::string planted = "nxupd-trust 1\nsequence -1\nexpires 0\n";
       WriteFile(t.trustState, planted);
       const PassResult r = t.Pass(mode, n, m);
       EXPECT_EQ(ReadFile(t.trustState), planted) << "a trust state that cannot be read is never reset";
       return r;
     },
     -1},
    {"TrustStateOthersMayWriteRefusedAndKept",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       m.Sign(0, 1, {&m.configured});
       const PassResult first = t.Pass(mode, n, m);
       EXPECT_EQ(StateOf(first), 2) << Describe(first);
       const std::string stored = ReadFile(t.trustState);
       ::chmod(t.trustState.c_str(), 0666);
       const PassResult r = t.Pass(mode, n, m);
       EXPECT_EQ(ReadFile(t.trustState), stored);
       return r;
     },
     -1, true},
    {"TrustStateOfAnotherAccountRefusedAndKept",
     [](TrustPass& t, const std::string& mode, NginxFixture& n, Maker& m) {
       m.Sign(0, 1, {&m.configured});
       WriteFile(t.trustState, "nxupd-trust 1\nsequence 0\nexpires 0\n");
       ::chmod(t.trustState.c_str(), 0600);
       if (::chown(t.trustState.c_str(), 65534, 65534) != 0) return PassResult{};
       const PassResult r = t.Pass(mode, n, m);
       EXPECT_EQ(ReadFile(t.trustState), "nxupd-trust 1\nsequence 0\nexpires 0\n");
       return r;
     },
     -1, true},
};

struct TrustParam {
  const TrustCase* c;
  const char* mode;
};

class TrustTable : public TrustPass, public ::testing::WithParamInterface<TrustParam> {};

TEST_P(TrustTable, EachKeyEventIsRefusedOrRecoveredAsNamed) {
  const TrustCase& c = *GetParam().c;
  if (c.linuxOnly && PassUnderWine()) GTEST_SKIP() << "made with the Linux calls or libfaketime";
  if (std::string(c.name).find("AnotherAccount") != std::string::npos && ::geteuid() != 0)
    GTEST_SKIP() << "only root can make a file of another account here";
  if (std::string(c.name).find("Clock") != std::string::npos && !std::filesystem::exists(NXR_FAKETIME_LIB))
    GTEST_SKIP() << "libfaketime is not installed";
  NginxFixture nginx(www);
  Tree(nginx.BaseUrl()).Publish({.id = 17, .size = 9000, .updver = 2, .partSize = 4096});
  Maker maker;
  maker.manifest = www + kManifestPath;
  const PassResult r = c.run(*this, GetParam().mode, nginx, maker);
  ASSERT_NE(r.exit, -1) << "the pass did not end\n" << Describe(r);
  EXPECT_EQ(StateOf(r), c.state) << Describe(r);
  // Nothing of a refused site is reported in place by the refused pass.
  if (c.state != 2) {
    EXPECT_NE(r.exit, 0) << Describe(r);
  }
}

std::vector<TrustParam> AllTrustCases() {
  std::vector<TrustParam> out;
  for (const TrustCase& c : kCases)
    for (const char* mode : {"http", "xml"}) out.push_back({&c, mode});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Keys, TrustTable, ::testing::ValuesIn(AllTrustCases()),
                         [](const ::testing::TestParamInfo<TrustParam>& info) {
                           return std::string(info.param.c->name) + "_" + info.param.mode;
                         });

}  // namespace
}  // namespace nxr::test
