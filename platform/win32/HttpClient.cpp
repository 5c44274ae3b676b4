// HTTP over WinHTTP, a system library: nothing to ship beside the agent.
// Every request runs WinHTTP's synchronous calls on a thread of its own (the
// blocking GET: on the calling thread, or beside it when it can be
// cancelled), and its completion is posted to the owner loop. Sessions are
// shared by a client's requests, so that connections are reused; a session
// carries its proxy (WinHttpOpen with the named proxy), so a client opens a
// new one when the agent string or the proxy changes.
// Abort closes the request handle, which ends a blocked call, and never waits
// for the request's thread: the thread ends on its own, posts nothing, and
// holds what it uses (session, limiter) until then. So an abort is immediate
// even where closing a handle does not wake a blocked call at once.
// WinHTTP has no bandwidth limit of its own: the reading loop paces itself
// with a token bucket (platform/common/BandwidthLimiter.h), the client's own
// or the one shared through HttpSettings::SharedLimit.
// Nor has it a deadline for a whole request: its time-outs hold per step
// (connect, send, each receive), and bytes that trickle in keep every step
// short. The request's thread looks at the deadline between reads, and the
// side that waits for the answer (the owner loop's timer, the blocking GET's
// caller) ends the request at the deadline like an abort and answers at once,
// whatever call the thread is blocked in.
#include "platform/HttpClient.h"

#include "platform/win32/Win32.h"

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "platform/OwnerLoop.h"
#include "platform/common/BandwidthLimiter.h"
#include "platform/common/HttpBody.h"

namespace nxr::platform {
using http::DeadlineText;
using http::FailureText;
using http::GrowBody;
using http::kOverLimitText;
using http::NoStatus;

namespace {

using Clock = std::chrono::steady_clock;

std::wstring Wide(const std::string& utf8) { return win32::Widen(utf8, CP_UTF8); }

// The request handle in flight, so that another thread can end it.
struct RequestSlot {
  std::mutex mutex;
  HINTERNET request = nullptr;
  bool cancelled = false;

  void Cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    if (request) {
      WinHttpCloseHandle(request);
      request = nullptr;
    }
  }
  bool Begin(HINTERNET h) {
    std::lock_guard lock(mutex);
    if (cancelled) {
      WinHttpCloseHandle(h);
      return false;
    }
    request = h;
    return true;
  }
  void End() {
    std::lock_guard lock(mutex);
    if (request) WinHttpCloseHandle(request);
    request = nullptr;
  }
  bool Cancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
};

struct ProxyChoice {
  bool named = false;
  std::wstring proxy;
  std::wstring bypass;
};

// The user's Internet settings for this address: automatic configuration
// (script or detection) first, then the manually set proxy.
ProxyChoice SystemProxyFor(HINTERNET session, const std::wstring& url) {
  ProxyChoice c;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return c;
  if (ie.fAutoDetect || ie.lpszAutoConfigUrl) {
    WINHTTP_AUTOPROXY_OPTIONS o{};
    if (ie.lpszAutoConfigUrl) {
      o.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      o.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
    } else {
      o.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      o.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    o.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (WinHttpGetProxyForUrl(session, url.c_str(), &o, &info)) {
      if (info.lpszProxy) {
        c.named = true;
        c.proxy = info.lpszProxy;
      }
      if (info.lpszProxyBypass) c.bypass = info.lpszProxyBypass;
      if (info.lpszProxy) GlobalFree(info.lpszProxy);
      if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
    }
  }
  if (!c.named && ie.lpszProxy) {
    c.named = true;
    c.proxy = ie.lpszProxy;
    c.bypass = ie.lpszProxyBypass ? ie.lpszProxyBypass : L"";
  }
  if (ie.lpszAutoConfigUrl) GlobalFree(ie.lpszAutoConfigUrl);
  if (ie.lpszProxy) GlobalFree(ie.lpszProxy);
  if (ie.lpszProxyBypass) GlobalFree(ie.lpszProxyBypass);
  return c;
}

// The proxy the settings ask for. SystemProxy: the user's Internet settings
// for this address, learnt through a session of its own.
ProxyChoice ProxyFor(const HttpSettings& s, const std::wstring& url) {
  ProxyChoice c;
  if (s.SystemProxy) {
    HINTERNET probe = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
    if (probe) {
      c = SystemProxyFor(probe, url);
      WinHttpCloseHandle(probe);
    }
  } else if (!s.ProxyHost.empty()) {
    c.named = true;
    c.proxy = Wide(s.ProxyHost + (s.ProxyPort.empty() ? "" : ":" + s.ProxyPort));
  }
  return c;
}

// A WinHTTP session and the proxy it was opened with; shared by the
// requests that use it, closed by the last of them.
struct Session {
  HINTERNET handle = nullptr;
  std::string agent;
  ProxyChoice proxy;
  ~Session() {
    if (handle) WinHttpCloseHandle(handle);
  }
  bool Fits(const std::string& a, const ProxyChoice& p) const {
    return handle && agent == a && proxy.named == p.named && proxy.proxy == p.proxy &&
           proxy.bypass == p.bypass;
  }
};

std::shared_ptr<Session> OpenSession(const std::string& agent, const ProxyChoice& proxy) {
  auto session = std::make_shared<Session>();
  session->agent = agent;
  session->proxy = proxy;
  const std::wstring wagent = Wide(agent);
  session->handle = WinHttpOpen(
      wagent.empty() ? nullptr : wagent.c_str(),
      proxy.named ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
      proxy.named ? proxy.proxy.c_str() : WINHTTP_NO_PROXY_NAME,
      proxy.named && !proxy.bypass.empty() ? proxy.bypass.c_str() : WINHTTP_NO_PROXY_BYPASS, 0);
  return session;
}

HttpResponse Failed(const std::exception_ptr& failure) {
  try {
    return NoStatus(FailureText(failure));
  } catch (...) {
    return NoStatus("out of memory");
  }
}

// The body's announced length (Content-Length); nothing when none is given
// or it is no number. A length too long to read counts as too large.
std::optional<std::uint64_t> AnnouncedLength(HINTERNET request) {
  wchar_t text[32] = {};
  DWORD size = sizeof text;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) return UINT64_MAX;
    return std::nullopt;
  }
  const std::size_t n = size / sizeof(wchar_t);
  std::size_t i = 0;
  while (i < n && text[i] == L' ') ++i;
  if (i == n || text[i] < L'0' || text[i] > L'9') return std::nullopt;
  std::uint64_t v = 0;
  for (; i < n && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - L'0');
    if (v > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    v = v * 10 + digit;
  }
  return v;
}

HttpResponse LastError(const char* step) {
  const DWORD err = GetLastError();
  HttpResponse r = NoStatus(std::string(step) + ": " + win32::ErrorText(err));
  switch (err) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    // No secure channel could be made: wine reports an untrusted certificate
    // so, Windows a handshake that fails otherwise; either way nothing is
    // fetched from that server.
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      r.Failure = HttpFailure::Certificate;
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      r.Failure = HttpFailure::NotResolved;
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      r.Failure = HttpFailure::Refused;
      break;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // a read that timed out, as wine reports it
      r.Failure = HttpFailure::TimedOut;
      break;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      r.Failure = HttpFailure::Cancelled;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      r.Failure = HttpFailure::Failed;
      break;
    default:
      r.Failure = HttpFailure::NoAnswer;
      break;
  }
  return r;
}

// An address taken apart: scheme, host and port decide where a request goes.
struct Address {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query; "/" at least
};

bool CrackAddress(const std::wstring& url, Address& a) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return false;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    SetLastError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    return false;
  }
  a.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  a.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  a.port = parts.nPort;
  a.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) a.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (a.path.empty()) a.path = L"/";
  return true;
}

bool SameServer(const Address& a, const Address& b) {
  return a.secure == b.secure && a.port == b.port && _wcsicmp(a.host.c_str(), b.host.c_str()) == 0;
}

// The whole address a Location header names, relative to the request's.
std::wstring ResolveLocation(const Address& base, const std::wstring& location) {
  auto startsWith = [&](const wchar_t* prefix) {
    const std::size_t n = wcslen(prefix);
    return location.size() >= n && _wcsnicmp(location.c_str(), prefix, n) == 0;
  };
  if (startsWith(L"http://") || startsWith(L"https://")) return location;
  const std::wstring scheme = base.secure ? L"https:" : L"http:";
  if (startsWith(L"//")) return scheme + location;
  std::wstring origin = scheme + L"//" + base.host + L":" + std::to_wstring(base.port);
  if (startsWith(L"/")) return origin + location;
  std::wstring dir = base.path.substr(0, base.path.find_first_of(L"?#"));
  dir.erase(dir.rfind(L'/') + 1);
  return origin + dir + location;
}

// Whether the request last sent on this handle carried proxy credentials.
bool SentProxyCredentials(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_PROXY_AUTHORIZATION | WINHTTP_QUERY_FLAG_REQUEST_HEADERS,
                      WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  return GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0;
}

bool IsRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Redirects followed, at most, when the client follows them itself.
constexpr int kMaxRedirects = 10;

// One GET on the session, on the calling thread. `slot` lets another thread
// end it; it is asked between reads, and so is the deadline.
// `limiter`: paces the body's reads; null: no limit.
// `started`: when the request began, for its deadline (HttpSettings::Timeout).
HttpResponse RunRequest(const Session& session, const std::string& url, const HttpSettings& s,
                        BandwidthLimiter* limiter, RequestSlot& slot, Clock::time_point started) {
  if (!session.handle) return LastError("cannot open an HTTP session");
  Address address;
  if (!CrackAddress(Wide(url), address)) {
    return GetLastError() == ERROR_WINHTTP_UNRECOGNIZED_SCHEME ? NoStatus("only http and https addresses are fetched")
                                                               : LastError("bad address");
  }

  // The explicit proxy's keep-alive and credentials. The credentials go to
  // WinHTTP as the proxy's Basic credentials (it sends them at once or when
  // the proxy challenges, and in the CONNECT of a tunnel), never as a header
  // of the request: a request header would travel on with a redirect, into
  // a tunnel to another server.
  // With credentials WinHTTP follows no redirect on its own: this loop
  // follows those that stay on the same server (scheme, host and port) and
  // refuses the others.
  const bool explicitProxy = !s.SystemProxy && session.proxy.named;
  const bool credentials = explicitProxy && !s.ProxyUser.empty();
  std::wstring headers = L"Connection: Keep-Alive\r\n";
  if (explicitProxy && s.ProxyKeepAlive) headers += L"Proxy-Connection: Keep-Alive\r\n";

  const int stall = s.StallTimeout.count() > 0 ? static_cast<int>(s.StallTimeout.count()) : 0;
  int whole = s.Timeout.count() > 0 ? static_cast<int>(s.Timeout.count()) : 0;
  auto limit = [&](int dflt) {
    int v = stall ? stall : dflt;
    if (whole && (v == 0 || whole < v)) v = whole;
    return v;
  };

  struct CloseHandle {
    HINTERNET h = nullptr;
    ~CloseHandle() {
      if (h) WinHttpCloseHandle(h);
    }
  } connection;
  // Ends the slot's request (a redirect's predecessor, or the last one).
  struct EndSlot {
    RequestSlot& slot;
    ~EndSlot() { slot.End(); }
  } endSlot{slot};
  HINTERNET request = nullptr;
  DWORD status = 0;
  for (int redirects = 0;; ++redirects) {
    slot.End();
    if (connection.h) WinHttpCloseHandle(connection.h);
    connection.h = WinHttpConnect(session.handle, address.host.c_str(), address.port, 0);
    if (!connection.h) return LastError("cannot connect");
    request = WinHttpOpenRequest(connection.h, L"GET", address.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, address.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request) return LastError("cannot open the request");
    if (!slot.Begin(request)) return NoStatus("cancelled", HttpFailure::Cancelled);
    WinHttpSetTimeouts(request, limit(0), limit(60000), limit(30000), limit(30000));
    // Added once, so that a request sent again after a challenge does not
    // carry them twice.
    if (!WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return LastError("cannot set the request's headers");

    if (credentials) {
      DWORD disable = WINHTTP_DISABLE_REDIRECTS;
      if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable))
        return LastError("cannot keep redirects in hand");
      const std::wstring user = Wide(s.ProxyUser);
      const std::wstring password = Wide(s.ProxyPassword);
      if (!WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                            static_cast<DWORD>(user.size())) ||
          !WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(password.c_str()),
                            static_cast<DWORD>(password.size())) ||
          !WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, user.c_str(),
                                 password.c_str(), nullptr))
        return LastError("cannot give the proxy its credentials");
    }

    // A proxy that challenges (407) a request sent without the credentials
    // is answered with them once, if it takes Basic (WinHTTP may have done
    // so itself); credentials it has refused are not sent again: that 407 is
    // the answer.
    for (bool challenged = false;; challenged = true) {
      if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
          !WinHttpReceiveResponse(request, nullptr))
        return slot.Cancelled() ? NoStatus("cancelled", HttpFailure::Cancelled) : LastError("no answer");
      status = 0;
      DWORD size = sizeof status;
      if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return LastError("no status");
      if (status != HTTP_STATUS_PROXY_AUTH_REQ || !credentials || challenged || SentProxyCredentials(request))
        break;
      DWORD schemes = 0, first = 0, target = 0;
      if (!WinHttpQueryAuthSchemes(request, &schemes, &first, &target) || !(schemes & WINHTTP_AUTH_SCHEME_BASIC))
        break;
      const std::wstring user = Wide(s.ProxyUser);
      const std::wstring password = Wide(s.ProxyPassword);
      if (!WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, user.c_str(),
                                 password.c_str(), nullptr))
        break;
    }

    if (!credentials || !IsRedirect(status)) break;
    // A redirect without a place to go is the answer as it is.
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) break;
    std::wstring location(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(location.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, location.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
      break;
    location.resize(size / sizeof(wchar_t));
    Address next;
    if (!CrackAddress(ResolveLocation(address, location), next) || !SameServer(address, next))
      return NoStatus("redirect to another server refused while the proxy has credentials", HttpFailure::NoAnswer);
    if (redirects == kMaxRedirects) return NoStatus("too many redirects", HttpFailure::NoAnswer);
    address = std::move(next);
  }

  // An announced body over the limit is refused before any of it is read;
  // one within it gets its room at once.
  HttpResponse r;
  const std::optional<std::uint64_t> announced = AnnouncedLength(request);
  if (announced && *announced > s.MaxBodyBytes) return NoStatus(kOverLimitText, HttpFailure::OverLimit);
  if (announced && s.KeepBody && *announced > 0) GrowBody(r.Body, *announced, *announced);
  std::uint64_t total = 0;
  char buffer[16384];
  for (;;) {
    if (slot.Cancelled()) return NoStatus("cancelled", HttpFailure::Cancelled);
    if (whole && Clock::now() - started >= s.Timeout) return NoStatus(DeadlineText(s.Timeout), HttpFailure::TimedOut);
    if (limiter) {
      // Ahead of the limit: wait until it allows more, in short steps so
      // that an abort is not held up.
      for (auto wait = limiter->Delay(); wait > Clock::duration::zero() && !slot.Cancelled();
           wait = limiter->Delay())
        std::this_thread::sleep_for(std::min<Clock::duration>(wait, std::chrono::milliseconds(50)));
      if (slot.Cancelled()) return NoStatus("cancelled", HttpFailure::Cancelled);
    }
    DWORD got = 0;
    if (!WinHttpReadData(request, buffer, sizeof buffer, &got))
      return slot.Cancelled() ? NoStatus("cancelled", HttpFailure::Cancelled) : LastError("transfer broken off");
    if (got == 0) break;
    total += got;
    if (total > s.MaxBodyBytes) return NoStatus(kOverLimitText, HttpFailure::OverLimit);
    if (s.KeepBody) {
      // Half as much again as the body holds when it outgrows its room
      // (never past the limit), so that it stays close to what came in.
      if (total > r.Body.capacity()) GrowBody(r.Body, total, std::min(total + total / 2, s.MaxBodyBytes));
      r.Body.append(buffer, got);
    }
    if (limiter) limiter->Consume(got);
  }
  r.StatusCode = static_cast<int>(status);
  SYSTEMTIME date{};
  DWORD dateSize = sizeof date;
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_DATE | WINHTTP_QUERY_FLAG_SYSTEMTIME, WINHTTP_HEADER_NAME_BY_INDEX,
                          &date, &dateSize, WINHTTP_NO_HEADER_INDEX)) {
    FILETIME ft{};
    if (SystemTimeToFileTime(&date, &ft)) {
      const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
      // 100 ns ticks since 1601 to seconds since 1970.
      r.ServerTime = static_cast<std::int64_t>(ticks / 10000000ull) - 11644473600ll;
    }
  }
  return r;
}

}  // namespace

HttpResponse HttpGet(const std::string& url, const HttpSettings& settings) {
  // What the request needs lives here, so that a cancelled caller can return
  // while the request's thread is still ending.
  struct Shared {
    HttpSettings settings;
    std::shared_ptr<Session> session;
    BandwidthLimiter limiter;
    RequestSlot slot;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    HttpResponse response;
    explicit Shared(const HttpSettings& s) : settings(s), limiter(s.BandwidthLimit) {}
    // Never throws: it may run on a thread of its own.
    void Run(const std::string& url, Clock::time_point started) noexcept {
      HttpResponse r;
      try {
        const ProxyChoice proxy = ProxyFor(settings, Wide(url));
        session = OpenSession(settings.Agent, proxy);
        r = RunRequest(*session, url, settings, limiter.Rate() > 0 ? &limiter : nullptr, slot, started);
        r.Route = proxy.named ? "through proxy " + win32::Narrow(proxy.proxy, CP_UTF8) +
                                    (settings.SystemProxy ? " (Internet settings)" : "")
                              : "direct";
      } catch (...) {
        r = Failed(std::current_exception());
      }
      std::lock_guard lock(mutex);
      response = std::move(r);
      done = true;
      ended.notify_all();
    }
  };
  std::shared_ptr<Shared> shared;
  try {
    const auto started = Clock::now();
    shared = std::make_shared<Shared>(settings);
    shared->settings.Cancelled = nullptr;  // asked here, on the caller's thread
    const bool deadline = settings.Timeout.count() > 0;
    if (!settings.Cancelled && !deadline) {
      shared->Run(url, started);
      return std::move(shared->response);
    }
    // A request that can be cancelled, or has a deadline, runs beside this
    // thread, which ends it (and answers) when either comes: a blocked
    // WinHTTP call may not end at once when its handle is closed.
    std::thread([shared, url, started] { shared->Run(url, started); }).detach();
    const auto due = deadline ? started + settings.Timeout : Clock::time_point::max();
    std::unique_lock lock(shared->mutex);
    while (!shared->done) {
      if (settings.Cancelled && settings.Cancelled()) {
        lock.unlock();
        shared->slot.Cancel();
        return NoStatus("cancelled", HttpFailure::Cancelled);
      }
      const auto now = Clock::now();
      if (now >= due) {
        lock.unlock();
        shared->slot.Cancel();
        return NoStatus(DeadlineText(settings.Timeout), HttpFailure::TimedOut);
      }
      shared->ended.wait_for(lock, std::min<Clock::duration>(due - now, std::chrono::milliseconds(20)));
    }
    return std::move(shared->response);
  } catch (...) {
    if (shared) shared->slot.Cancel();
    return Failed(std::current_exception());
  }
}

struct HttpClient::Impl {
  explicit Impl(OwnerLoop& loop) : driver(loop.Driver()) {}
  ~Impl() {
    alive.reset();
    driver.CancelOneShot(deadlineTimer);
    if (current) current->Cancel();
  }

  void AbortRequest() {
    ++generation;
    done = nullptr;
    busy = false;
    driver.CancelOneShot(deadlineTimer);
    deadlineTimer = 0;
    if (current) current->Cancel();
    current.reset();
  }

  // Ends the running request with `r`, from a handler of the owner loop. A
  // request thread cancelled here posts nothing more.
  void Complete(HttpResponse r) {
    busy = false;
    driver.CancelOneShot(deadlineTimer);
    deadlineTimer = 0;
    if (current) current->Cancel();
    current.reset();
    Completion d = std::move(done);
    done = nullptr;
    if (d) d(std::move(r));
  }

  // The answer of request `mine`, posted from its thread (or from Get); it
  // touches nothing of the client but the driver, so that the thread may
  // call it (under its slot's lock: the client is still there then).
  void Deliver(std::weak_ptr<int> token, std::uint64_t mine, HttpResponse r) {
    driver.Post([this, token, mine, r = std::move(r)]() mutable {
      if (token.expired() || generation != mine || !done) return;
      Complete(std::move(r));
    });
  }

  OwnerLoopDriver& driver;
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  HttpSettings settings;  // the rest: owner thread only
  // The limit when the settings share none; kept across requests.
  std::shared_ptr<BandwidthLimiter> ownLimit = std::make_shared<BandwidthLimiter>();
  std::shared_ptr<Session> session;
  Completion done;
  std::uint64_t generation = 0;
  bool busy = false;
  OwnerLoopDriver::Id deadlineTimer = 0;  // the end of the whole request
  // The running request. Cancelling it under its lock guarantees that its
  // thread posts nothing afterwards; the thread posts under the same lock.
  std::shared_ptr<RequestSlot> current;
};

HttpClient::HttpClient(OwnerLoop& loop) : impl_(std::make_unique<Impl>(loop)) {}
HttpClient::~HttpClient() = default;

void HttpClient::Configure(const HttpSettings& settings) { impl_->settings = settings; }
const HttpSettings& HttpClient::Settings() const { return impl_->settings; }

void HttpClient::Get(const std::string& url, Completion done) {
  Impl& m = *impl_;
  m.AbortRequest();
  m.done = std::move(done);
  m.busy = true;
  const auto started = Clock::now();
  HttpSettings s = m.settings;
  s.Cancelled = nullptr;  // the blocking GET's; abort serves here
  if (s.Timeout.count() > 0) {
    // The deadline holds whatever the request's thread is blocked in: the
    // owner loop ends the request and answers.
    std::weak_ptr<int> token = m.alive;
    m.deadlineTimer = m.driver.StartOneShot(s.Timeout, [&m, token, mine = m.generation, timeout = s.Timeout] {
      if (token.expired() || m.generation != mine || !m.done) return;
      m.deadlineTimer = 0;
      m.Complete(NoStatus(DeadlineText(timeout), HttpFailure::TimedOut));
    });
  }
  std::shared_ptr<BandwidthLimiter> limit = s.SharedLimit;
  if (!limit) {
    m.ownLimit->SetRate(s.BandwidthLimit);
    limit = m.ownLimit;
  }
  // A session is kept while the agent string and the proxy stay the same.
  const ProxyChoice proxy = ProxyFor(s, Wide(url));
  if (!m.session || !m.session->Fits(s.Agent, proxy)) m.session = OpenSession(s.Agent, proxy);
  auto slot = std::make_shared<RequestSlot>();
  m.current = slot;
  Impl* owner = &m;
  std::weak_ptr<int> token = m.alive;
  try {
    std::thread([=, session = m.session, generation = m.generation, s = std::move(s)] {
      // Nothing may leave this thread: an exception would end the process.
      // A failure (out of memory above all) is the request's answer.
      HttpResponse r;
      try {
        BandwidthLimiter* limiter = limit->Rate() > 0 ? limit.get() : nullptr;
        r = RunRequest(*session, url, s, limiter, *slot, started);
      } catch (...) {
        r = Failed(std::current_exception());
      }
      std::lock_guard lock(slot->mutex);
      if (slot->cancelled) return;
      try {
        owner->Deliver(token, generation, std::move(r));
      } catch (...) {
        // No memory even to post the answer: once more without the body.
        try {
          owner->Deliver(token, generation, NoStatus("out of memory"));
        } catch (...) {
        }
      }
    }).detach();
  } catch (...) {
    // No thread for the request: it ends at once, as a handler of its own.
    slot->Cancel();
    m.Deliver(token, m.generation, Failed(std::current_exception()));
  }
}

void HttpClient::Abort() { impl_->AbortRequest(); }

bool HttpClient::Busy() const { return impl_->busy; }

}  // namespace nxr::platform
