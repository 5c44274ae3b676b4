#pragma once
// HTTP GET for the update agent: an asynchronous client whose completions run
// on an owner loop, and a blocking GET for the worker thread.
//
// HttpClient: one request at a time over a persistent connection (HTTP/1.1,
// "Connection: Keep-Alive"), with an explicit proxy (optionally with Basic
// credentials), a bandwidth limit and abort. The client belongs to its owner
// loop: construct, configure, Get and Abort it on the owner thread only. Each
// Get ends in exactly one call of its completion, on the owner thread, as a
// handler of its own (never from inside Get or Abort), unless Abort or the
// destructor comes first; then there is none.
//
// HttpGet: a blocking request on the calling thread, with the same settings
// or, when Settings::SystemProxy is set, with the system's proxy
// configuration instead of an explicit one (Linux: the http_proxy / no_proxy
// environment).
//
// Status 0 means that no HTTP status was received (no connection, the
// connection dropped, a time-out, a body over the size limit), or that the
// request failed inside the client (out of memory above all: a failure while
// receiving never leaves the client as an exception, it ends the request).
//
// Implementations. Linux: libcurl, the multi interface watched by the owner
// loop's io_context (no polling), the easy interface for the blocking GET.
// Windows: WinHTTP behind this same header. It is a system library (nothing
// to ship, build or patch beside the agent); each request runs on a thread of
// its own and its completion is posted to the owner loop; it reads the user's Internet
// proxy configuration (WinHttpGetIEProxyConfigForCurrentUser), which is what
// SystemProxy promises, and it takes explicit proxies with credentials. The
// bandwidth limit, which WinHTTP lacks, is the client's own pacing of reads.
//
// Proxy credentials go to the proxy alone, never to a server: both clients
// hand them to their library as the proxy's Basic credentials, not as a
// request header (libcurl sends them with the first request; WinHTTP may
// wait for the proxy's challenge, which the client answers once). Redirects
// are followed. On Windows, while the proxy has credentials, the client
// follows a redirect itself and only to the same server (scheme, host and
// port); a redirect elsewhere ends the request without status, so that
// nothing of the proxy's credentials can travel with it (libcurl keeps
// proxy credentials to the proxy's own connection and follows as usual).
//
// The limit of the asynchronous client is a token bucket over received body
// bytes (platform/common/BandwidthLimiter.h) on both systems. It holds across
// requests: a limit that starts afresh with every request lets short
// responses, which arrive whole from the socket buffers, pass at full speed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nxr::platform {

class BandwidthLimiter;
class OwnerLoop;

struct HttpSettings {
  // Use the system's proxy configuration and ignore the Proxy* fields below
  // (the blocking GET only).
  bool SystemProxy = false;
  // Explicit proxy; empty host: no proxy at all (the system's is not used either).
  std::string ProxyHost;
  std::string ProxyPort = "80";  // decimal text
  std::string ProxyUser;         // Basic credentials when not empty
  std::string ProxyPassword;
  bool ProxyKeepAlive = false;  // ask the proxy to keep the connection
  // Bytes per second, 0 = no limit.
  std::int64_t BandwidthLimit = 0;
  // The asynchronous client: when set, the limit is this limiter's (its rate,
  // not BandwidthLimit), counted together over every client given the same
  // one, so that one limit holds for a whole session of requests. When not
  // set, a client keeps a limiter of its own at BandwidthLimit.
  std::shared_ptr<BandwidthLimiter> SharedLimit;
  std::string Agent;
  // The whole request's deadline, zero = none: from the start of the
  // connection to the body's last byte, however slowly (or steadily) the
  // bytes come, and also while the bandwidth limit holds the transfer back.
  // A request still running then ends with status 0 and an Error that starts
  // with "deadline". Both clients; StallTimeout may end a request earlier.
  std::chrono::milliseconds Timeout{0};
  // No connection within this time, or no byte received for this long, ends
  // the request (status 0); zero = no such limit.
  std::chrono::milliseconds StallTimeout{0};
  // Blocking GET only: polled while the request runs (from the calling
  // thread); true ends it at once with status 0.
  std::function<bool()> Cancelled;
  // A longer body is refused (status 0, Error "response body over the size
  // limit"): the engine holds each response in memory, and a broken or
  // hostile server must not exhaust it. An announced length (Content-Length)
  // over the limit is refused before any of the body is read; a body of no
  // announced length is cut when it passes the limit. Counted also when
  // KeepBody is false. The body's buffer grows with what arrives (to the
  // announced length at once), never past this limit.
  std::uint64_t MaxBodyBytes = 512ull << 20;
  // Keep the body (false: it is read and dropped).
  bool KeepBody = true;
  // https: a file of CA certificates (PEM) trusted besides the system's
  // store, e.g. an organisation's own CA. Linux only; Windows trusts its
  // system store alone (an organisation's CA goes there).
  std::string CaFile;
};

// How a request ended, for callers to decide on and for the logs to name.
enum class HttpFailure {
  None,         // a 2xx status came
  Status,       // another HTTP status came (StatusCode tells which)
  NotResolved,  // the server's or the proxy's name did not resolve
  Refused,      // no connection could be made (refused, no route)
  TimedOut,     // no connection, no byte or no end in time (StallTimeout, Timeout)
  NoAnswer,     // the connection broke off or the answer was not HTTP
  OverLimit,    // the body was longer than MaxBodyBytes
  // The server's certificate was refused (not trusted, another host name,
  // expired or not yet valid, revoked), or no secure channel could be made
  // with it: the request is never repeated without the check, nor over
  // plain http.
  Certificate,
  Cancelled,  // Cancelled asked for the end
  Failed,     // inside the client (out of memory, a request it cannot make)
};

struct HttpResponse {
  int StatusCode = 0;
  std::string Body;
  std::string Error;  // why no status came, in the library's words, for diagnostics
  // Why no status came (the clients set it with Error); read through Kind().
  HttpFailure Failure = HttpFailure::Failed;
  // The server's clock as its Date header gave it (seconds since 1970 UTC);
  // 0 when there was none. For diagnosis only: nothing is trusted by it.
  std::int64_t ServerTime = 0;

  // The blocking GET: how the request went ("direct", "through proxy
  // HOST:PORT"), as the system's proxy configuration chose for its address
  // when SystemProxy is set; credentials are never part of it. Empty from
  // the asynchronous client (HttpRouteText of its settings tells).
  std::string Route;

  // The kind of this outcome: None or Status when a status came, else Failure.
  HttpFailure Kind() const {
    if (StatusCode != 0) return StatusCode >= 200 && StatusCode <= 299 ? HttpFailure::None : HttpFailure::Status;
    return Failure == HttpFailure::None || Failure == HttpFailure::Status ? HttpFailure::Failed : Failure;
  }
  bool Ok() const { return Kind() == HttpFailure::None; }
};

// The outcome in a few words for a log line: "HTTP status 404", "connection
// refused (<the library's words>)", "timed out (...)", ...; "" for a 2xx.
std::string HttpFailureText(const HttpResponse& response);
// The way requests with these settings go: "direct", "through proxy
// HOST:PORT" or "through the system's proxy settings".
std::string HttpRouteText(const HttpSettings& settings);

class HttpClient {
 public:
  using Completion = std::function<void(HttpResponse&& response)>;

  explicit HttpClient(OwnerLoop& loop);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Settings for the requests that follow (a running request keeps its own).
  void Configure(const HttpSettings& settings);
  const HttpSettings& Settings() const;
  // Issues a GET; a request still running is aborted first.
  void Get(const std::string& url, Completion done);
  // Ends the running request without its completion; nothing when idle.
  void Abort();
  bool Busy() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The blocking GET. Never throws; failures come back as status 0 with Error.
HttpResponse HttpGet(const std::string& url, const HttpSettings& settings);

}  // namespace nxr::platform
