// The HTTP seam against a real server on loopback: what reaches the wire
// (agent, HTTP/1.1, keep-alive, proxy form and credentials), connection reuse,
// abort, and the answers that carry no status (among them the whole
// request's deadline, the body's size limit and a failed allocation).
#include "platform/HttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/OwnerLoop.h"
#include "platform/common/BandwidthLimiter.h"
#include "support/Env.h"
#include "unit/platform/TestHttpServer.h"

using namespace std::chrono_literals;
using nxr::platform::BandwidthLimiter;
using nxr::platform::HttpClient;
using nxr::platform::HttpFailure;
using nxr::platform::HttpFailureText;
using nxr::platform::HttpGet;
using nxr::platform::HttpResponse;
using nxr::platform::HttpSettings;
using nxr::platform::OwnerLoop;
using nxr::test::TestHttpServer;

// Allocation failure on demand: while a test sets it, every allocation of at
// least this many bytes fails (0: none fails). Nothing else of this program
// asks for that much at once, so the failure lands where a large body's
// buffer is made.
namespace {
std::atomic<std::size_t> failAllocationsFrom{0};
}  // namespace

// Never inlined: the compiler would see malloc and free where the callers
// wrote new and delete.
[[gnu::noinline]] void* operator new(std::size_t n) {
  const std::size_t from = failAllocationsFrom.load(std::memory_order_relaxed);
  if (from != 0 && n >= from) throw std::bad_alloc();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

// base64 of "agent:s3cret"
constexpr const char* kAgentCredentials = "Proxy-Authorization: Basic YWdlbnQ6czNjcmV0";

// The proxy asks for Basic credentials (407 without them). libcurl sends them
// with the first request; WinHTTP may wait for the challenge and answer it.
// Wrong credentials are refused, and the client does not insist.
TEST(HttpClient, ExplicitProxyGetsTheWholeAddressAndBasicCredentials) {
  for (const char* password : {"s3cret", "wrong"}) {
    SCOPED_TRACE(password);
    const bool right = std::string(password) == "s3cret";
    TestHttpServer proxy;
    proxy.Set("/m.xml", 200, "<m/>");
    proxy.RequireProxyCredentials(kAgentCredentials);
    OwnerLoop loop;
    HttpClient client(loop);
    HttpSettings s;
    s.ProxyHost = "127.0.0.1";
    s.ProxyPort = std::to_string(proxy.Port());
    s.ProxyUser = "agent";
    s.ProxyPassword = password;
    s.ProxyKeepAlive = true;
    client.Configure(s);

    auto r = GetOn(loop, client, "http://update.example.invalid/m.xml");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->StatusCode, right ? 200 : 407);
    const auto requests = proxy.Requests();
    ASSERT_GE(requests.size(), 1u);
    ASSERT_LE(requests.size(), 2u);  // at most one challenge answered
    const auto& last = requests.back();
    // The default port may be written out (wine's WinHTTP does); it is the same address.
    EXPECT_TRUE(last.line == "GET http://update.example.invalid/m.xml HTTP/1.1" ||
                last.line == "GET http://update.example.invalid:80/m.xml HTTP/1.1")
        << last.line;
    EXPECT_EQ(HasHeader(last, kAgentCredentials), right);
    EXPECT_NE(last.headers.find("Proxy-Authorization: Basic "), std::string::npos);
    EXPECT_TRUE(HasHeader(last, "Proxy-Connection: Keep-Alive"));
    EXPECT_EQ(r->Error.find(password), std::string::npos);
  }
}

// A redirect through a proxy that has credentials. Either client follows it
// to the same server; the Windows client refuses one to another server
// (host, port or scheme), so that the credentials cannot go with it, while
// libcurl keeps them to the proxy and follows. No credentials: followed.
TEST(HttpClient, RedirectsThroughAProxyWithCredentials) {
  struct Case {
    const char* name;
    const char* location;
    bool credentials;
    bool followed;  // the client asks the proxy for the redirect's target
  };
#ifdef _WIN32
  constexpr bool kElsewhere = false;
#else
  constexpr bool kElsewhere = true;
#endif
  const Case cases[] = {
      {"same server, path only", "/b.xml", true, true},
      {"same server, whole address", "http://update.example.invalid/b.xml", true, true},
      {"same server, relative", "b.xml", true, true},
      {"another host", "http://elsewhere.example.invalid/b.xml", true, kElsewhere},
      {"another port", "http://update.example.invalid:8080/b.xml", true, kElsewhere},
#ifdef _WIN32
      {"another scheme", "https://update.example.invalid/b.xml", true, false},
#endif
      {"another host, no credentials", "http://elsewhere.example.invalid/b.xml", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer proxy;
    TestHttpServer::Stream redirect;
    redirect.head = std::string("HTTP/1.1 302 Found\r\nLocation: ") + c.location +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    proxy.SetStream("/dir/a.xml", redirect);
    proxy.Set("/b.xml", 200, "<b/>");
    proxy.Set("/dir/b.xml", 200, "<b/>");
    if (c.credentials) proxy.RequireProxyCredentials(kAgentCredentials);
    OwnerLoop loop;
    HttpClient client(loop);
    HttpSettings s;
    s.ProxyHost = "127.0.0.1";
    s.ProxyPort = std::to_string(proxy.Port());
    if (c.credentials) {
      s.ProxyUser = "agent";
      s.ProxyPassword = "s3cret";
    }
    client.Configure(s);

    auto r = GetOn(loop, client, "http://update.example.invalid/dir/a.xml");
    ASSERT_TRUE(r);
    std::vector<TestHttpServer::Request> redirected;  // requests for the redirect's target
    for (const auto& q : proxy.Requests())
      if (q.line.find("/b.xml") != std::string::npos) redirected.push_back(q);
    if (c.followed) {
      EXPECT_EQ(r->StatusCode, 200) << r->Error;
      EXPECT_EQ(r->Body, "<b/>");
      ASSERT_FALSE(redirected.empty());
      // The one the proxy let through had the credentials (a challenge may come first).
      EXPECT_EQ(HasHeader(redirected.back(), kAgentCredentials), c.credentials) << redirected.back().line;
    } else {
      EXPECT_EQ(r->StatusCode, 0);
      EXPECT_NE(r->Error.find("redirect to another server refused"), std::string::npos) << r->Error;
      EXPECT_TRUE(redirected.empty()) << redirected.front().line;
    }
    if (!c.credentials) {
      for (const auto& q : proxy.Requests()) EXPECT_EQ(q.headers.find("Proxy-Authorization"), std::string::npos);
    }
    // Nothing of the password in what the client reports.
    EXPECT_EQ(r->Error.find("s3cret"), std::string::npos);
  }
}

TEST(HttpClient, NoProxyMeansNoneNotEvenTheEnvironments) {
  TestHttpServer server;
  server.Set("/m.xml", 200, "<m/>");
  TestHttpServer envProxy;
  nxr::test::ScopedEnv proxyVar("http_proxy", envProxy.Url(""));
  nxr::test::ScopedEnv noProxyVar("no_proxy", "");
  OwnerLoop loop;
  HttpClient client(loop);
  client.Configure(HttpSettings{});
  auto r = GetOn(loop, client, server.Url("/m.xml"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(server.Count("/m.xml"), 1);
#ifndef _WIN32  // Windows' system proxy is the system's setting, not the environment
  // The blocking GET with SystemProxy does follow the environment.
  HttpSettings system;
  system.SystemProxy = true;
  const HttpResponse viaEnv = HttpGet("http://update.example.invalid/m.xml", system);
  EXPECT_EQ(viaEnv.StatusCode, 404);  // the environment's proxy answered
  EXPECT_EQ(envProxy.Count("GET http://update.example.invalid/m.xml"), 1);
  // The log names the way each request went, without credentials.
  const std::string proxyAddress = envProxy.Url("").substr(7);  // host:port after "http://"
  EXPECT_EQ(viaEnv.Route, "through proxy " + proxyAddress + " (environment)");
  nxr::test::ScopedEnv withCredentials("http_proxy", "http://user:secret@" + proxyAddress + "/");
  EXPECT_EQ(HttpGet("http://update.example.invalid/m.xml", system).Route,
            "through proxy " + proxyAddress + " (environment)");
  nxr::test::ScopedEnv bypassed("no_proxy", "localhost,.example.invalid");
  EXPECT_EQ(HttpGet("http://update.example.invalid/m.xml", system).Route, "direct (no_proxy)");
#endif
  EXPECT_EQ(HttpGet(server.Url("/m.xml"), HttpSettings{}).Route, "direct");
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
  big.Set("/gone.xml", 404, "gone");
  OwnerLoop loop;
  HttpClient client(loop);
  HttpSettings limited;
  limited.MaxBodyBytes = 1000;

  // Each ends with the kind of failure its callers decide on, and the log's
  // words for it.
  struct Case {
    const char* what;
    std::string url;
    HttpSettings settings;
    HttpFailure kind;
    const char* text;  // how HttpFailureText begins
  } cases[] = {
      {"closed without a byte", closing.Url("/m.xml"), HttpSettings{}, HttpFailure::NoAnswer, "no answer ("},
      {"nobody listening", "http://127.0.0.1:1/m.xml", HttpSettings{}, HttpFailure::Refused, "connection refused ("},
      {"a name that does not resolve", "http://nxupd-test.invalid/m.xml", HttpSettings{}, HttpFailure::NotResolved,
       "host name not resolved ("},
      {"body over the limit", big.Url("/big.xml"), limited, HttpFailure::OverLimit, "response over the size limit"},
      {"a status that is not 2xx", big.Url("/gone.xml"), HttpSettings{}, HttpFailure::Status, "HTTP status 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client.Configure(c.settings);
    auto r = GetOn(loop, client, c.url);
    ASSERT_TRUE(r);
    const HttpResponse blocking = HttpGet(c.url, c.settings);
    for (const HttpResponse* one : {static_cast<const HttpResponse*>(&*r), &blocking}) {
      EXPECT_EQ(one->Kind(), c.kind) << one->Error;
      EXPECT_EQ(HttpFailureText(*one).rfind(c.text, 0), 0u) << HttpFailureText(*one);
      if (c.kind == HttpFailure::Status) continue;
      EXPECT_EQ(one->StatusCode, 0);
      EXPECT_TRUE(one->Body.empty());
      EXPECT_FALSE(one->Error.empty());
    }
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
  EXPECT_EQ(r.Kind(), HttpFailure::Cancelled);
}

// The token bucket, on a clock of its own.
TEST(BandwidthLimiter, AllowsOneBurstThenHoldsTheAverageToTheRate) {
  const BandwidthLimiter::Clock::time_point t0{};
  BandwidthLimiter limit(100000);
  EXPECT_EQ(limit.Burst(), 10000);
  EXPECT_EQ(limit.Delay(t0), BandwidthLimiter::Clock::duration::zero());
  // A read larger than the allowance is taken whole; its debt is waited off.
  limit.Consume(60000, t0);
  EXPECT_GE(limit.Delay(t0), 500ms);
  EXPECT_LE(limit.Delay(t0), 501ms);
  EXPECT_GE(limit.Delay(t0 + 250ms), 250ms);
  EXPECT_LE(limit.Delay(t0 + 250ms), 251ms);
  EXPECT_EQ(limit.Delay(t0 + 500ms), BandwidthLimiter::Clock::duration::zero());
  // An idle stretch builds up one burst at most.
  const auto later = t0 + 60s;
  limit.Consume(10000, later);
  EXPECT_EQ(limit.Delay(later), BandwidthLimiter::Clock::duration::zero());
  limit.Consume(1000, later);
  EXPECT_GT(limit.Delay(later), BandwidthLimiter::Clock::duration::zero());
  EXPECT_LE(limit.Delay(later), 11ms);
}

TEST(BandwidthLimiter, NoRateNoWait) {
  const BandwidthLimiter::Clock::time_point t0{};
  BandwidthLimiter limit(0);
  limit.Consume(1ull << 40, t0);
  EXPECT_EQ(limit.Delay(t0), BandwidthLimiter::Clock::duration::zero());
  limit.SetRate(1000);
  limit.Consume(10000, t0);
  EXPECT_GT(limit.Delay(t0), BandwidthLimiter::Clock::duration::zero());
  limit.SetRate(0);
  EXPECT_EQ(limit.Delay(t0), BandwidthLimiter::Clock::duration::zero());
}

// A request that runs past its deadline, or whose body passes the size
// limit, ends with status 0 and says why; with both clients, whatever the
// server does meanwhile. No case ends by the server: each one is slow (30 s)
// or complete, so that a missing deadline or limit fails it.
TEST(HttpClient, DeadlineAndBodyLimitEndTheRequest) {
  TestHttpServer server;
  const TestHttpServer::Stream trickle{"HTTP/1.1 200 X\r\nContent-Length: 100000\r\n\r\n", "x", 100ms, 300, ""};
  const TestHttpServer::Stream slowHead{"HTTP/1.1 200 X\r\nX-Slow: ", "y", 100ms, 300, ""};
  // The length is announced, the body never comes.
  const TestHttpServer::Stream announced{"HTTP/1.1 200 X\r\nContent-Length: 10485760\r\n\r\n", "", 100ms, 300,
                                         ""};
  const TestHttpServer::Stream chunked{"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n",
                                       "400\r\n" + std::string(1024, 'c') + "\r\n", 1ms, 256, "0\r\n\r\n"};
  server.SetStream("/trickle.xml", trickle);
  server.SetStream("/slow-head.xml", slowHead);
  server.SetStream("/announced.xml", announced);
  server.SetStream("/chunked.xml", chunked);

  HttpSettings deadline;
  deadline.Timeout = 500ms;
  HttpSettings limited;
  limited.MaxBodyBytes = 64 << 10;
  struct Case {
    const char* what;
    const char* path;
    HttpSettings settings;
    const char* error;  // what the Error says
    HttpFailure kind;
  } cases[] = {
      {"a body trickling in", "/trickle.xml", deadline, "deadline", HttpFailure::TimedOut},
      {"headers trickling in", "/slow-head.xml", deadline, "deadline", HttpFailure::TimedOut},
      {"an announced length over the limit", "/announced.xml", limited, "size limit", HttpFailure::OverLimit},
      {"a chunked body over the limit", "/chunked.xml", limited, "size limit", HttpFailure::OverLimit},
  };
  OwnerLoop loop;
  HttpClient client(loop);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client.Configure(c.settings);
    auto r = GetOn(loop, client, server.Url(c.path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->StatusCode, 0);
    EXPECT_NE(r->Error.find(c.error), std::string::npos) << r->Error;
    EXPECT_EQ(r->Kind(), c.kind);
    EXPECT_TRUE(r->Body.empty());
    const HttpResponse blocking = HttpGet(server.Url(c.path), c.settings);
    EXPECT_EQ(blocking.StatusCode, 0);
    EXPECT_NE(blocking.Error.find(c.error), std::string::npos) << blocking.Error;
    EXPECT_EQ(blocking.Kind(), c.kind);
    EXPECT_TRUE(blocking.Body.empty());
  }
}

// An allocation that fails while the body comes in ends the request as
// failed, with both clients; the process and the client go on.
TEST(HttpClient, AllocationFailureWhileReceivingEndsTheRequest) {
  TestHttpServer server;
  server.Set("/big.bin", 200, std::string(8 << 20, 'b'));
  server.Set("/m.xml", 200, "<m/>");
  OwnerLoop loop;
  HttpClient client(loop);
  client.Configure(HttpSettings{});
  std::optional<HttpResponse> r;
  HttpResponse blocking;
  failAllocationsFrom = 4 << 20;
  r = GetOn(loop, client, server.Url("/big.bin"));
  blocking = HttpGet(server.Url("/big.bin"), HttpSettings{});
  failAllocationsFrom = 0;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 0);
  EXPECT_EQ(r->Error, "out of memory");
  EXPECT_EQ(blocking.StatusCode, 0);
  EXPECT_EQ(blocking.Error, "out of memory");
  auto next = GetOn(loop, client, server.Url("/m.xml"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->StatusCode, 200);
  EXPECT_EQ(next->Body, "<m/>");
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Clients sharing one limit that is behind its budget: each transfer is
// paused and resumed from the loop, and the bodies still arrive whole.
TEST(HttpClient, SharedLimitPausesAndResumesTransfersWhole) {
  TestHttpServer server;
  const std::string a = Pattern(300000), b = Pattern(200000).substr(1);
  server.Set("/a.xml", 200, a);
  server.Set("/b.xml", 200, b);
  OwnerLoop loop;
  auto limit = std::make_shared<BandwidthLimiter>(4 << 20);
  limit->Consume(1 << 20);  // a quarter of a second behind
  HttpSettings s;
  s.SharedLimit = limit;
  HttpClient first(loop), second(loop);
  first.Configure(s);
  second.Configure(s);
  auto ra = GetOn(loop, first, server.Url("/a.xml"));
  limit->Consume(1 << 20);
  auto rb = GetOn(loop, second, server.Url("/b.xml"));
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  EXPECT_EQ(ra->StatusCode, 200);
  EXPECT_EQ(rb->StatusCode, 200);
  EXPECT_EQ(ra->Body, a);
  EXPECT_EQ(rb->Body, b);
}

// A transfer held back by the limit ends on Abort like any other, and the
// client goes on with the next request.
TEST(HttpClient, AbortEndsAPausedTransfer) {
  TestHttpServer server;
  server.Set("/a.xml", 200, Pattern(100000));
  server.Set("/m.xml", 200, "<m/>");
  OwnerLoop loop;
  HttpSettings s;
  s.SharedLimit = std::make_shared<BandwidthLimiter>(32768);
  s.SharedLimit->Consume(100ull << 20);  // far behind: the transfer waits for ages
  HttpClient client(loop);
  client.Configure(s);
  int completions = 0;
  client.Get(server.Url("/a.xml"), [&](HttpResponse&&) { ++completions; });
  ASSERT_TRUE(loop.RunUntil([&] { return server.Count("/a.xml") == 1; }, kBound));
  client.Abort();
  client.Configure(HttpSettings{});
  auto r = GetOn(loop, client, server.Url("/m.xml"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Body, "<m/>");
  EXPECT_EQ(completions, 0);
}

}  // namespace
