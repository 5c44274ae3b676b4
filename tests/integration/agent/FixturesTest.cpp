// The servers the agent's tests stand on, checked with curl as the client:
// what they serve, how they misbehave when told to, and what they count.
#include <gtest/gtest.h>

#include "support/FaultHttpServer.h"
#include "support/NginxFixture.h"
#include "support/TinyproxyFixture.h"
#include "support/UpdateTree.h"

namespace nxr::test {
namespace {

struct CurlResult {
  int exit = -1;
  std::string out;  // what -w printed
};

// Each call writes to its own log, numbered by the static counter (first curl-1.log, then
// curl-2.log), so a reading never picks up an earlier call's output. The args are taken by value,
// so the caller's vector is left as it was.
CurlResult Curl(const TempDir& dir, std::vector<std::string> args) {
  static int n = 0;
  const std::string log = dir / ("curl-" + std::to_string(++n) + ".log");
  // -s keeps the progress meter out of the log, so `out` can be compared exactly with the -w text.
  // --max-time 20 caps each call, and this is below the 30 s Wait bound, so curl normally gives up
  // before the wait does.
  args.insert(args.begin(), {"-s", "--max-time", "20"});
  // Only a proxy a case names: none from the environment.
  Process p(FindProgram("curl", "curl"), args,
            {{"http_proxy", ""}, {"HTTP_PROXY", ""}, {"all_proxy", ""}, {"ALL_PROXY", ""}}, log);
  CurlResult r;
  r.exit = p.Wait(std::chrono::milliseconds(30000));
  r.out = ReadFileText(log);
  return r;
}

// www is initialised from dir, so dir must stay declared first; members are built in declaration
// order.
class FixturesTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string www = dir.MakeDir("www");
};

TEST_F(FixturesTest, NginxServesPublishedTreeOverOneConnectionAndCountsPaths) {
  NginxFixture nginx(www);
  UpdateTree tree(NXUPD_PUBLISH_EXE, www, nginx.BaseUrl(), dir.MakeDir("scratch"));
  const auto& u = tree.Publish({.id = 5, .size = 10000, .updver = 2, .partSize = 4096});
  // 10000 bytes cut into parts of 4096 gives 4096 + 4096 + 1808, so three parts.
  ASSERT_EQ(u.partPaths.size(), 3u);

  const std::string base = nginx.BaseUrl();
  // Each -o goes with the next URL in order, and -w is printed after every transfer, which gives
  // three codes each followed by a space.
  auto r = Curl(dir, {"-o", dir / "m.xml", base + kManifestPath, "-o", dir / "p1.xml", base + u.partPaths[0],
                      "-o", dir / "p1b.xml", base + u.partPaths[0], "-w", "%{http_code} "});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "200 200 200 ");
  EXPECT_EQ(ReadFileText(dir / "m.xml"), ReadFileText(www + kManifestPath));

  auto log = nginx.AccessLog();
  ASSERT_EQ(log.size(), 3u);
  // Entries 0 and 2 are the first and last of the three requests, so an equal connection id means
  // the third request reused the first one's connection.
  EXPECT_EQ(log[0].connection, log[2].connection) << "one kept-alive connection";
  EXPECT_EQ(nginx.Requests(kManifestPath), 1);
  EXPECT_EQ(nginx.Requests(u.partPaths[0]), 2);
  EXPECT_EQ(nginx.Requests(u.partPaths[1]), 0);
}

TEST_F(FixturesTest, TinyproxyAsksForItsCredentials) {
  NginxFixture nginx(www);
  dir.Write("www/a.txt", "hello");
  TinyproxyFixture proxy({.user = "agent", .password = "s3cret"});
  const std::string url = nginx.BaseUrl() + "/a.txt";
  struct Case {
    const char* credentials;
    bool admitted;
  } cases[] = {{"", false}, {"agent:s3cret", true}, {"agent:wrong", false}, {"other:s3cret", false}};
  int admitted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials);
    std::vector<std::string> args{"--proxy", proxy.Url(), "-o", dir / "a.out", "-w", "%{http_code}", url};
    // With empty credentials no --proxy-user is passed at all, so the proxy gets no credentials
    // rather than empty ones.
    if (*c.credentials) args.insert(args.end(), {"--proxy-user", c.credentials});
    auto r = Curl(dir, args);
    EXPECT_EQ(r.out == "200", c.admitted) << r.out;
    admitted += c.admitted;
  }
  // Of the four cases only agent:s3cret is admitted, so nginx must count exactly one request.
  EXPECT_EQ(nginx.Requests("/a.txt"), admitted) << "only admitted requests reach the server";
  // The proxy sees every attempt, refused or not, so it counts at least one per case.
  EXPECT_GE(proxy.Requests("/a.txt"), 4) << proxy.Log();
}

TEST_F(FixturesTest, FaultServerMisbehavesAsScripted) {
  dir.Write("www/doc.xml", "<?xml version=\"1.0\"?>\n<updatePart><data>QUJDRA==</data></updatePart>\n");
  const std::string served = ReadFileText(dir / "www/doc.xml");
  struct Case {
    const char* name;
    FaultRule rule;
    int curlExit;
    const char* code;
    bool fullBody;
  } cases[] = {
      {"404", {Fault::Status, 404}, 0, "404", false},
      {"500", {Fault::Status, 500}, 0, "500", false},
      {"reset", {Fault::Reset}, 56, "000", false},
      {"no status", {Fault::NoStatus}, 52, "000", false},
      {"truncated", {Fault::Truncate}, 18, "200", false},
      {"slow", {Fault::Slow, 0, -1, std::chrono::milliseconds(300)}, 0, "200", true},
  };
  // Each case gets a new server, so its rule and request count start fresh.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHttpServer server(www);
    server.Script("/doc.xml", c.rule);
    auto r = Curl(dir, {"-o", dir / "out", "-w", "%{http_code}", server.BaseUrl() + "/doc.xml"});
    // The expected exits are curl's codes: 56 for a failed receive on reset, 52 for an empty
    // reply, 18 for a partial file. Code "000" means no status line was read.
    EXPECT_EQ(r.exit, c.curlExit);
    EXPECT_EQ(r.out, c.code);
    // Only the slow case, delayed 300 ms, still delivers the whole body within the time limit.
    EXPECT_EQ(ReadFileText(dir / "out") == served, c.fullBody);
    EXPECT_EQ(server.Requests("/doc.xml"), 1);
    // The output is removed so that the next case's body check cannot pass on a file left by this
    // one.
    std::filesystem::remove(dir / "out");
  }
}

TEST_F(FixturesTest, FaultServerFaultsOnlyTheFirstRequestsAndKeepsConnectionsAlive) {
  dir.Write("www/doc.xml", "<?xml version=\"1.0\"?>\n<updatePart><data>QUJDRA==</data></updatePart>\n");
  const std::string served = ReadFileText(dir / "www/doc.xml");
  FaultHttpServer server(www);
  // The third field limits the fault to the first two requests: 500, 500, then the real file.
  server.Script("/doc.xml", {Fault::Status, 500, 2});
  server.Script("/bad.xml", {Fault::Corrupt});
  dir.Write("www/bad.xml", served);
  const std::string u = server.BaseUrl() + "/doc.xml";
  // -w comes first and applies to all five transfers. none.xml has no rule and no file, so the
  // server answers 404.
  auto r = Curl(dir, {"-w", "%{http_code} ", "-o", dir / "1", u, "-o", dir / "2", u, "-o", dir / "3", u, "-o",
                      dir / "4", server.BaseUrl() + "/bad.xml", "-o", dir / "5", server.BaseUrl() + "/none.xml"});
  EXPECT_EQ(r.out, "500 500 200 200 404 ");
  EXPECT_EQ(ReadFileText(dir / "3"), served);
  const std::string bad = ReadFileText(dir / "4");
  // A corrupted body keeps its length and markup but differs in its bytes.
  ASSERT_EQ(bad.size(), served.size());
  EXPECT_NE(bad, served);
  EXPECT_NE(bad.find("<updatePart><data>"), std::string::npos) << "still a document";
  EXPECT_EQ(server.Requests("/doc.xml"), 3);
  // Error answers do not close the connection: all five transfers share one.
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.RequestLog(),
            (std::vector<std::string>{"/doc.xml", "/doc.xml", "/doc.xml", "/bad.xml", "/none.xml"}));
}

}  // namespace
}  // namespace nxr::test
