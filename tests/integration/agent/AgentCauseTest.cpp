// Why a pass reached no server, as the administrator reads it: for each way
// the server (or the way to it) fails, the cause the log names for the
// address, the route it took and the exact failure, the outcome line of the
// pass and the pass record beside the state record. The states stay those
// of the agent (5 for every one of them); the cause tells them apart.
#include <gtest/gtest.h>

#include <functional>

#include "support/FaultHttpServer.h"
#include "tests/integration/agent/AgentPass.h"

namespace nxr::test {
namespace {

struct Servers {
  FaultHttpServer& site;
  FaultHttpServer& proxy;
};

struct CauseCase {
  const char* name;
  const char* mode;
  // Sets the servers up; returns the pass's arguments after the mode's.
  std::function<std::vector<std::string>(Servers&, std::string& base)> setUp;
  // The cause as logged, named in the outcome line and recorded; "{url}"
  // stands for the manifest's address, "{proxy}" for the proxy's host:port.
  const char* cause;
};

std::string Filled(std::string text, const std::string& url, const std::string& proxy) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{url}", url}, {"{proxy}", proxy}}) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

std::vector<std::string> Status(Servers& s, int status) {
  s.site.Script(kManifestPath, {Fault::Status, status});
  return {};
}

const CauseCase kCauseCases[] = {
    {"SiteNotPublished", "auto", [](Servers& s, std::string&) { return Status(s, 404); },
     "{url}: HTTP status 404 (direct)"},
    {"Forbidden", "auto", [](Servers& s, std::string&) { return Status(s, 403); }, "{url}: HTTP status 403 (direct)"},
    {"ServerError", "auto", [](Servers& s, std::string&) { return Status(s, 503); },
     "{url}: HTTP status 503 (direct)"},
    {"ProxyWantsCredentials", "http",
     [](Servers& s, std::string&) {
       s.proxy.Script(kManifestPath, {Fault::Status, 407});
       return std::vector<std::string>{"--proxy", s.proxy.BaseUrl().substr(7)};
     },
     "{url}: HTTP status 407 (through proxy {proxy})"},
    {"ConnectionRefused", "auto",
     [](Servers&, std::string& base) {
       base = "http://127.0.0.1:" + std::to_string(FreePort());
       return std::vector<std::string>{};
     },
     "{url}: connection refused ("},
    {"NameNotResolved", "auto",
     [](Servers&, std::string& base) {
       base = "http://nxupd-test.invalid";
       return std::vector<std::string>{};
     },
     "{url}: host name not resolved ("},
    {"NoByteInTime", "xml",
     [](Servers& s, std::string&) {
       s.site.Script(kManifestPath, {Fault::Slow, 0, -1, std::chrono::milliseconds(60000)});
       return std::vector<std::string>{};
     },
     "{url}: timed out ("},
};

class CauseTest : public AgentPass, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(CauseTest, LoggedRecordedAndNamedInTheOutcome) {
  const CauseCase& c = GetParam();
  FaultHttpServer site(www);
  FaultHttpServer proxy(www);
  Tree(site.BaseUrl()).Publish({.id = 21, .size = 5000});
  Servers servers{site, proxy};
  std::string base = site.BaseUrl();
  const std::vector<std::string> extra = c.setUp(servers, base);
  auto args = Args(c.mode, base);
  args.insert(args.end(), extra.begin(), extra.end());
  const PassResult r = Run(args);
  SCOPED_TRACE(Describe(r));

  const std::string cause = Filled(c.cause, base + std::string(kManifestPath), proxy.BaseUrl().substr(7));
  EXPECT_EQ(r.exit, 5);
  ASSERT_TRUE(State());
  EXPECT_EQ(State()->state, 5);
  EXPECT_EQ(r.outcome.rfind("outcome: no server reachable (state 5); cause: " + cause, 0), 0u) << r.outcome;
  // The log line of the failed request (or probe) says the same.
  EXPECT_NE(r.errors.find(cause), std::string::npos);
  const std::string record = ReadFileText(upgrades + "/passoutcome.log");
  EXPECT_NE(record.find("\nstate=5\n"), std::string::npos) << record;
  EXPECT_NE(record.find("\ncause=" + cause), std::string::npos) << record;
  EXPECT_NE(record.find("\nupdates_missing="), std::string::npos) << record;
}

INSTANTIATE_TEST_SUITE_P(Causes, CauseTest, ::testing::ValuesIn(kCauseCases),
                         [](const auto& info) { return std::string(info.param.name) + "_" + info.param.mode; });

// A success after failures: the record names no cause and keeps the time of
// the success for the failures that come after it.
TEST_F(AgentPass, RecordKeepsTheLastSuccessAcrossAFailure) {
  FaultHttpServer site(www);
  Tree(site.BaseUrl()).Publish({.id = 21, .size = 5000});
  const PassResult ok = Run(Args("xml", site.BaseUrl()));
  ASSERT_EQ(ok.exit, 0) << Describe(ok);
  const std::string first = ReadFileText(upgrades + "/passoutcome.log");
  EXPECT_NE(first.find("\nstate=2\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("\ncause="), std::string::npos) << first;
  EXPECT_NE(first.find("\nupdates_in_place=21\n"), std::string::npos) << first;
  const std::size_t at = first.find("\nlast_success=");
  ASSERT_NE(at, std::string::npos);
  const std::string success = first.substr(at, first.find('\n', at + 1) - at);

  site.Script(kManifestPath, {Fault::Status, 404});
  const PassResult failed = Run(Args("http", site.BaseUrl()));
  EXPECT_EQ(failed.exit, 5) << Describe(failed);
  const std::string second = ReadFileText(upgrades + "/passoutcome.log");
  EXPECT_NE(second.find("\nstate=5\n"), std::string::npos) << second;
  EXPECT_NE(second.find("HTTP status 404"), std::string::npos) << second;
  EXPECT_NE(second.find(success + "\n"), std::string::npos) << second;
}

}  // namespace
}  // namespace nxr::test
