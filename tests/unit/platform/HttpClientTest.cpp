// The HTTP seam against a real server on loopback: what reaches the wire
// (agent, HTTP/1.1, keep-alive, proxy form and credentials), connection reuse,
// abort, and the answers that carry no status.
#include "platform/HttpClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/OwnerLoop.h"
#include "unit/platform/TestHttpServer.h"

using namespace std::chrono_literals;
using nxr::platform::HttpClient;
using nxr::platform::HttpGet;
using nxr::platform::HttpResponse;
using nxr::platform::HttpSettings;
using nxr::platform::OwnerLoop;
using nxr::test::TestHttpServer;

namespace {

constexpr auto kBound = 30s;

// One asynchronous GET, dispatched on the loop until its completion.
std::optional<HttpResponse> GetOn(OwnerLoop& loop, HttpClient& client, const std::string& url) {
  std::optional<HttpResponse> got;
  client.Get(url, [&](HttpResponse&& r) { got = std::move(r); });
  loop.RunUntil([&] { return got.has_value(); }, kBound);
  return got;
}

bool HasHeader(const TestHttpServer::Request& r, const std::string& line) {
  return r.headers.find(line + "\r\n") != std::string::npos;
}

TEST(HttpClient, RequestsReuseOneConnectionAndCarryTheAgentsHeaders) {
  TestHttpServer server;
  server.Set("/a.xml", 200, "<a/>");
  server.Set("/b.xml", 200, "<b/>");
  OwnerLoop loop;
  HttpClient client(loop);
  HttpSettings s;
  s.Agent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
  client.Configure(s);

  auto a = GetOn(loop, client, server.Url("/a.xml"));
  auto b = GetOn(loop, client, server.Url("/b.xml"));
  auto missing = GetOn(loop, client, server.Url("/c.xml"));
  ASSERT_TRUE(a && b && missing);
  EXPECT_EQ(a->StatusCode, 200);
  EXPECT_EQ(a->Body, "<a/>");
  EXPECT_EQ(b->Body, "<b/>");
  EXPECT_EQ(missing->StatusCode, 404);
  EXPECT_EQ(server.Connections(), 1);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].line, "GET /a.xml HTTP/1.1");
  EXPECT_TRUE(HasHeader(requests[0], "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"));
  EXPECT_TRUE(HasHeader(requests[0], "Connection: Keep-Alive"));
  EXPECT_FALSE(client.Busy());
}

TEST(HttpClient, ExplicitProxyGetsTheWholeAddressAndBasicCredentials) {
  TestHttpServer proxy;
  proxy.Set("/m.xml", 200, "<m/>");
  OwnerLoop loop;
  HttpClient client(loop);
  HttpSettings s;
  s.ProxyHost = "127.0.0.1";
  s.ProxyPort = std::to_string(proxy.Port());
  s.ProxyUser = "agent";
  s.ProxyPassword = "s3cret";
  s.ProxyKeepAlive = true;
  client.Configure(s);

  auto r = GetOn(loop, client, "http://update.example.invalid/m.xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 200);
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line, "GET http://update.example.invalid/m.xml HTTP/1.1");
  // base64 of "agent:s3cret"
  EXPECT_TRUE(HasHeader(requests[0], "Proxy-Authorization: Basic YWdlbnQ6czNjcmV0"));
  EXPECT_TRUE(HasHeader(requests[0], "Proxy-Connection: Keep-Alive"));
}

TEST(HttpClient, NoProxyMeansNoneNotEvenTheEnvironments) {
  TestHttpServer server;
  server.Set("/m.xml", 200, "<m/>");
  TestHttpServer envProxy;
  ::setenv("http_proxy", envProxy.Url("").c_str(), 1);
  ::setenv("no_proxy", "", 1);
  OwnerLoop loop;
  HttpClient client(loop);
  client.Configure(HttpSettings{});
  auto r = GetOn(loop, client, server.Url("/m.xml"));
  // The blocking GET with SystemProxy does follow the environment.
  HttpSettings system;
  system.SystemProxy = true;
  const HttpResponse viaEnv = HttpGet("http://update.example.invalid/m.xml", system);
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(server.Count("/m.xml"), 1);
  EXPECT_EQ(viaEnv.StatusCode, 404);  // the environment's proxy answered
  EXPECT_EQ(envProxy.Count("GET http://update.example.invalid/m.xml"), 1);
}

TEST(HttpClient, AbortedRequestHasNoCompletionAndTheClientGoesOn) {
  TestHttpServer silent;
  silent.SetBehaviour(TestHttpServer::Behaviour::NeverAnswer);
  TestHttpServer server;
  server.Set("/m.xml", 200, "<m/>");
  OwnerLoop loop;
  HttpClient client(loop);
  client.Configure(HttpSettings{});
  int completions = 0;
  client.Get(silent.Url("/slow.xml"), [&](HttpResponse&&) { ++completions; });
  ASSERT_TRUE(loop.RunUntil([&] { return silent.Count("/slow.xml") == 1; }, kBound));
  EXPECT_TRUE(client.Busy());
  client.Abort();
  EXPECT_FALSE(client.Busy());
  auto r = GetOn(loop, client, server.Url("/m.xml"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(completions, 0);
}

TEST(HttpClient, AnswersWithoutStatus) {
  TestHttpServer closing;
  closing.SetBehaviour(TestHttpServer::Behaviour::CloseAtOnce);
  TestHttpServer big;
  big.Set("/big.xml", 200, std::string(10000, 'x'));
  OwnerLoop loop;
  HttpClient client(loop);
  HttpSettings limited;
  limited.MaxBodyBytes = 1000;

  struct Case {
    const char* what;
    std::string url;
    HttpSettings settings;
  } cases[] = {
      {"closed without a byte", closing.Url("/m.xml"), HttpSettings{}},
      {"nobody listening", "http://127.0.0.1:1/m.xml", HttpSettings{}},
      {"body over the limit", big.Url("/big.xml"), limited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client.Configure(c.settings);
    auto r = GetOn(loop, client, c.url);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->StatusCode, 0);
    EXPECT_TRUE(r->Body.empty());
    EXPECT_FALSE(r->Error.empty());
    const HttpResponse blocking = HttpGet(c.url, c.settings);
    EXPECT_EQ(blocking.StatusCode, 0);
  }
}

TEST(HttpClient, BlockingGetEndsWhenCancelled) {
  TestHttpServer silent;
  silent.SetBehaviour(TestHttpServer::Behaviour::NeverAnswer);
  HttpSettings s;
  std::atomic<bool> cancel{false};
  s.Cancelled = [&] { return cancel.load(); };
  std::thread canceller([&] {
    while (silent.Count("/m.xml") == 0) std::this_thread::sleep_for(1ms);
    cancel = true;
  });
  const HttpResponse r = HttpGet(silent.Url("/m.xml"), s);
  canceller.join();
  EXPECT_EQ(r.StatusCode, 0);
}

}  // namespace
