// HTTP over WinHTTP, a system library: nothing to ship beside the agent.
// Requests are made with WinHTTP's synchronous calls on a thread of the
// client's own (the blocking GET: a helper thread), and each completion is
// posted to the owner loop. A session per client keeps its connections for
// reuse. Abort closes the request handle, which ends a blocked call at once.
// WinHTTP has no bandwidth limit of its own: the reading loop paces itself
// with a token bucket (platform/common/BandwidthLimiter.h), the client's own
// or the one shared through HttpSettings::SharedLimit.
#include "platform/HttpClient.h"

#include "platform/win32/Win32.h"

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/OwnerLoop.h"
#include "platform/common/BandwidthLimiter.h"

namespace nxr::platform {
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

HINTERNET OpenSession(const HttpSettings& s) {
  const std::wstring agent = Wide(s.Agent);
  return WinHttpOpen(agent.empty() ? nullptr : agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

HttpResponse NoStatus(const std::string& why) {
  HttpResponse r;
  r.Error = why;
  return r;
}

HttpResponse LastError(const char* step) {
  return NoStatus(std::string(step) + ": " + win32::ErrorText(GetLastError()));
}

// One GET on the session, on the calling thread. `slot` lets another thread
// end it; `stop` is asked between reads.
// `limiter`: paces the body's reads; null: no limit.
HttpResponse RunRequest(HINTERNET session, const std::string& url, const HttpSettings& s,
                        BandwidthLimiter* limiter,
                        RequestSlot& slot) {
  const auto started = Clock::now();
  const std::wstring wurl = Wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts)) return LastError("bad address");
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return NoStatus("only http and https addresses are fetched");
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  HINTERNET connection = WinHttpConnect(session, host.c_str(), parts.nPort, 0);
  if (!connection) return LastError("cannot connect");
  struct CloseConnection {
    HINTERNET h;
    ~CloseConnection() { WinHttpCloseHandle(h); }
  } closeConnection{connection};

  HINTERNET request =
      WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES,
                         parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return LastError("cannot open the request");
  if (!slot.Begin(request)) return NoStatus("cancelled");
  struct EndSlot {
    RequestSlot& slot;
    ~EndSlot() { slot.End(); }
  } endSlot{slot};

  // Proxy of this request.
  ProxyChoice proxy;
  if (s.SystemProxy) {
    proxy = SystemProxyFor(session, wurl);
  } else if (!s.ProxyHost.empty()) {
    proxy.named = true;
    proxy.proxy = Wide(s.ProxyHost + (s.ProxyPort.empty() ? "" : ":" + s.ProxyPort));
  }
  WINHTTP_PROXY_INFO info{};
  info.dwAccessType = proxy.named ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
  info.lpszProxy = proxy.named ? proxy.proxy.data() : nullptr;
  info.lpszProxyBypass = proxy.named && !proxy.bypass.empty() ? proxy.bypass.data() : nullptr;
  WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);

  const int stall = s.StallTimeout.count() > 0 ? static_cast<int>(s.StallTimeout.count()) : 0;
  int whole = s.Timeout.count() > 0 ? static_cast<int>(s.Timeout.count()) : 0;
  auto limit = [&](int dflt) {
    int v = stall ? stall : dflt;
    if (whole && (v == 0 || whole < v)) v = whole;
    return v;
  };
  WinHttpSetTimeouts(request, limit(0), limit(60000), limit(30000), limit(30000));

  std::wstring headers = L"Connection: Keep-Alive\r\n";
  if (proxy.named && !s.SystemProxy && s.ProxyKeepAlive) headers += L"Proxy-Connection: Keep-Alive\r\n";

  const bool credentials = !s.SystemProxy && proxy.named && !s.ProxyUser.empty();
  const std::wstring user = Wide(s.ProxyUser);
  const std::wstring password = Wide(s.ProxyPassword);
  DWORD status = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (credentials && attempt == 1)
      WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                            user.c_str(), password.c_str(), nullptr);
    if (!WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA,
                            0, 0, 0) ||
        !WinHttpReceiveResponse(request, nullptr))
      return slot.Cancelled() ? NoStatus("cancelled") : LastError("no answer");
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return LastError("no status");
    if (status != HTTP_STATUS_PROXY_AUTH_REQ || !credentials) break;
    // Read the challenge's body away before the request goes out again.
    char sink[4096];
    DWORD got = 0;
    while (WinHttpReadData(request, sink, sizeof sink, &got) && got > 0) {
    }
  }

  HttpResponse r;
  std::uint64_t total = 0;
  char buffer[16384];
  for (;;) {
    if (slot.Cancelled()) return NoStatus("cancelled");
    if (whole && Clock::now() - started > s.Timeout) return NoStatus("time-out");
    if (limiter) {
      // Ahead of the limit: wait until it allows more, in short steps so
      // that an abort is not held up.
      for (auto wait = limiter->Delay(); wait > Clock::duration::zero() && !slot.Cancelled();
           wait = limiter->Delay())
        std::this_thread::sleep_for(std::min<Clock::duration>(wait, std::chrono::milliseconds(50)));
      if (slot.Cancelled()) return NoStatus("cancelled");
    }
    DWORD got = 0;
    if (!WinHttpReadData(request, buffer, sizeof buffer, &got))
      return slot.Cancelled() ? NoStatus("cancelled") : LastError("transfer broken off");
    if (got == 0) break;
    total += got;
    if (total > s.MaxBodyBytes) return NoStatus("response body over the size limit");
    if (s.KeepBody) r.Body.append(buffer, got);
    if (limiter) limiter->Consume(got);
  }
  r.StatusCode = static_cast<int>(status);
  return r;
}

}  // namespace

HttpResponse HttpGet(const std::string& url, const HttpSettings& settings) {
  HINTERNET session = OpenSession(settings);
  if (!session) return LastError("cannot open an HTTP session");
  RequestSlot slot;
  HttpResponse r;
  BandwidthLimiter own(settings.BandwidthLimit);
  BandwidthLimiter* limiter = own.Rate() > 0 ? &own : nullptr;
  if (!settings.Cancelled) {
    r = RunRequest(session, url, settings, limiter, slot);
  } else {
    // The request runs beside this thread, which asks Cancelled meanwhile.
    std::atomic<bool> done{false};
    std::thread t([&] {
      r = RunRequest(session, url, settings, limiter, slot);
      done = true;
    });
    while (!done) {
      if (settings.Cancelled()) slot.Cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    t.join();
  }
  WinHttpCloseHandle(session);
  return r;
}

struct HttpClient::Impl {
  explicit Impl(OwnerLoop& loop) : driver(loop.Driver()) {
    worker = std::thread([this] { Work(); });
  }
  ~Impl() {
    alive.reset();
    {
      std::lock_guard lock(mutex);
      quitting = true;
      if (current) current->Cancel();
      jobs.clear();
    }
    wake.notify_all();
    worker.join();
    if (session) WinHttpCloseHandle(session);
  }

  struct Job {
    std::string url;
    HttpSettings settings;
    std::uint64_t generation;
    std::shared_ptr<RequestSlot> slot;
    std::shared_ptr<BandwidthLimiter> limit;
  };

  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return quitting || !jobs.empty(); });
        if (quitting) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        current = job.slot;
      }
      // One session for the client's life, so that connections are reused;
      // opened again only when the agent string changes.
      if (!session || sessionAgent != job.settings.Agent) {
        if (session) WinHttpCloseHandle(session);
        session = OpenSession(job.settings);
        sessionAgent = job.settings.Agent;
      }
      BandwidthLimiter* limiter = job.limit && job.limit->Rate() > 0 ? job.limit.get() : nullptr;
      HttpResponse r = session ? RunRequest(session, job.url, job.settings, limiter, *job.slot)
                               : LastError("cannot open an HTTP session");
      {
        std::lock_guard lock(mutex);
        current.reset();
      }
      std::weak_ptr<int> token = alive;
      driver.Post([this, token, generation = job.generation, r = std::move(r)]() mutable {
        if (token.expired() || generation != this->generation || !done) return;
        busy = false;
        Completion d = std::move(done);
        done = nullptr;
        d(std::move(r));
      });
    }
  }

  void AbortRequest() {
    ++generation;
    done = nullptr;
    busy = false;
    std::lock_guard lock(mutex);
    jobs.clear();
    if (current) current->Cancel();
  }

  OwnerLoopDriver& driver;
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  HttpSettings settings;  // owner thread
  // The limit when the settings share none; kept across requests.
  std::shared_ptr<BandwidthLimiter> ownLimit = std::make_shared<BandwidthLimiter>();
  Completion done;        // owner thread
  std::uint64_t generation = 0;  // owner thread
  bool busy = false;             // owner thread

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::shared_ptr<RequestSlot> current;
  bool quitting = false;

  HINTERNET session = nullptr;  // worker thread
  std::string sessionAgent;     // worker thread
  std::thread worker;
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
  HttpSettings s = m.settings;
  s.Cancelled = nullptr;  // the blocking GET's; abort serves here
  std::shared_ptr<BandwidthLimiter> limit = s.SharedLimit;
  if (!limit) {
    m.ownLimit->SetRate(s.BandwidthLimit);
    limit = m.ownLimit;
  }
  {
    std::lock_guard lock(m.mutex);
    m.jobs.push_back({url, std::move(s), m.generation, std::make_shared<RequestSlot>(), std::move(limit)});
  }
  m.wake.notify_one();
}

void HttpClient::Abort() { impl_->AbortRequest(); }

bool HttpClient::Busy() const { return impl_->busy; }

}  // namespace nxr::platform
