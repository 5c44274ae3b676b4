// HTTP over libcurl. The asynchronous client drives a multi handle from the
// owner loop: curl tells us which sockets to watch and when its timer is due
// (CURLMOPT_SOCKETFUNCTION / CURLMOPT_TIMERFUNCTION), and the loop's driver
// waits for exactly those events, so an idle client costs nothing.
#include "platform/HttpClient.h"

#include <cctype>
#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <new>
#include <vector>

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

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Reads per call of the write function: large ones when nothing paces the
// transfer (fewer calls, fewer appends), curl's default when a limit does, so
// that one read never overdraws the limiter by more than a short wait.
constexpr long kBufferBytes = 256 << 10;
constexpr long kPacedBufferBytes = 16 << 10;

using Clock = std::chrono::steady_clock;

// curl rounds its clock to whole milliseconds: a time-out this close to the
// deadline is the deadline's.
constexpr std::chrono::milliseconds kClockSlack{5};

struct BodySink {
  CURL* easy = nullptr;
  std::string* out = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t total = 0;
  bool keep = true;
  bool over = false;
  // The server's clock from its Date header (seconds since 1970 UTC; 0: none).
  std::int64_t serverTime = 0;
  // The whole request's deadline (zero: none) and when the request began.
  std::chrono::milliseconds timeout{0};
  Clock::time_point started{};
  // An exception caught in one of the request's callbacks: the request ends
  // with it as its error.
  std::exception_ptr failure;
  // The blocking GET's Cancelled (null: none), asked by the progress function.
  const std::function<bool()>* cancelled = nullptr;
  bool wasCancelled = false;  // it said so, and the transfer ended for it
  // The asynchronous client's limit: when it says wait, the transfer pauses
  // and `pause` is told for how long.
  BandwidthLimiter* limiter = nullptr;
  std::function<void(BandwidthLimiter::Clock::duration)> pause;

  std::size_t Take(const char* data, std::size_t len) {
    if (limiter) {
      const auto wait = limiter->Delay();
      if (wait > BandwidthLimiter::Clock::duration::zero()) {
        // curl keeps these bytes and hands them over again after the resume.
        pause(wait);
        return CURL_WRITEFUNC_PAUSE;
      }
      limiter->Consume(len);
    }
    total += len;
    if (total > limit) {
      over = true;
      return 0;  // anything but len ends the transfer with an error
    }
    if (keep) {
      const std::uint64_t need = out->size() + len;
      if (need > out->capacity()) {
        // Room for the whole body at once when its length is announced;
        // otherwise half as much again as it holds. Never past the limit:
        // the body stays close to what came in.
        std::uint64_t room = need + need / 2;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<std::uint64_t>(announced) >= need)
          room = static_cast<std::uint64_t>(announced);
        GrowBody(*out, need, std::min(room, limit));
      }
      out->append(data, len);
    }
    return len;
  }
};

// curl calls the write function from C: nothing may be thrown through it.
// A failure (out of memory above all) ends the transfer as failed.
std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* sink = static_cast<BodySink*>(user);
  try {
    return sink->Take(data, size * n);
  } catch (...) {
    sink->failure = std::current_exception();
    return 0;
  }
}

// The blocking GET's progress function: asks Cancelled, from C as well.
int CancelCheck(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* sink = static_cast<BodySink*>(user);
  try {
    if (!(*sink->cancelled)()) return 0;
    sink->wasCancelled = true;
    return 1;
  } catch (...) {
    sink->failure = std::current_exception();
    return 1;
  }
}

// Sets every option a request depends on, so that nothing of an earlier
// request's settings survives into the next on a reused handle.
// `paced`: the limit is the sink's limiter, not curl's own per-transfer one.
// Takes the server's clock from the Date header of each response.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  const std::size_t len = size * n;
  constexpr std::string_view kDate = "date:";
  if (len > kDate.size() && len < 200) {
    bool match = true;
    for (std::size_t i = 0; i < kDate.size() && match; ++i)
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(data[i]))) == kDate[i];
    if (match) {
      const std::string value(data + kDate.size(), len - kDate.size());
      const time_t t = curl_getdate(value.c_str(), nullptr);
      static_cast<BodySink*>(user)->serverTime = t > 0 ? static_cast<std::int64_t>(t) : 0;
    }
  }
  return len;
}

curl_slist* ApplySettings(CURL* easy, const HttpSettings& s, BodySink& sink, bool paced) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, s.Agent.empty() ? nullptr : s.Agent.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  // The whole request, from the connection to the body's last byte, however
  // the bytes trickle in: curl's own deadline.
  const auto timeout = std::max<std::chrono::milliseconds>(s.Timeout, std::chrono::milliseconds(0));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::min<std::int64_t>(timeout.count(), std::numeric_limits<long>::max())));
  const long stallSeconds =
      s.StallTimeout.count() > 0 ? static_cast<long>((s.StallTimeout.count() + 999) / 1000) : 0L;
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(s.StallTimeout.count() > 0 ? s.StallTimeout.count() : 0));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, stallSeconds > 0 ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stallSeconds);
  curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE,
                   static_cast<curl_off_t>(!paced && s.BandwidthLimit > 0 ? s.BandwidthLimit : 0));
  // An announced length over the limit is refused before any of the body is
  // read (0 would be no limit for curl; the write function holds that one).
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::uint64_t>(
                       s.MaxBodyBytes, static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))));
  const bool limited = paced ? sink.limiter != nullptr : s.BandwidthLimit > 0;
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, limited ? kPacedBufferBytes : kBufferBytes);
  const bool proxied = !s.SystemProxy && !s.ProxyHost.empty();
  if (s.SystemProxy) {
    // Unset: libcurl reads http_proxy / https_proxy / no_proxy itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, nullptr);
  } else if (!proxied) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // none, not even the environment's
  } else {
    std::string proxy = "http://" + s.ProxyHost;
    if (!s.ProxyPort.empty()) proxy += ":" + s.ProxyPort;
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  }
  if (proxied && !s.ProxyUser.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, s.ProxyUser.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, s.ProxyPassword.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  } else {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, nullptr);
  }
  // Certificates are always checked (curl's default, set again since a
  // handle is reused); an extra CA file is trusted besides the system's.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CAINFO, s.CaFile.empty() ? nullptr : s.CaFile.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Connection: Keep-Alive");
  if (proxied && s.ProxyKeepAlive) headers = curl_slist_append(headers, "Proxy-Connection: Keep-Alive");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);
  sink.serverTime = 0;
  sink.easy = easy;
  sink.limit = s.MaxBodyBytes;
  sink.keep = s.KeepBody;
  sink.total = 0;
  sink.over = false;
  sink.timeout = timeout;
  sink.started = Clock::now();
  sink.failure = nullptr;
  sink.wasCancelled = false;
  return headers;
}

// The kind of a transfer that ended in curl's error `result`.
HttpFailure FailureOf(CURLcode result, const BodySink& sink) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpFailure::NotResolved;
    case CURLE_COULDNT_CONNECT: return HttpFailure::Refused;
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::TimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return HttpFailure::Certificate;
    case CURLE_OUT_OF_MEMORY: return HttpFailure::Failed;
    case CURLE_ABORTED_BY_CALLBACK:
      return sink.wasCancelled ? HttpFailure::Cancelled : HttpFailure::Failed;
    default: return HttpFailure::NoAnswer;
  }
}

HttpResponse Finish(CURL* easy, CURLcode result, const BodySink& sink, const char* errorBuffer) {
  HttpResponse r;
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  if (result == CURLE_OK) {
    r.StatusCode = static_cast<int>(code);
    r.ServerTime = sink.serverTime;
    r.Failure = HttpFailure::None;
  } else if (sink.failure) {
    r.Error = FailureText(sink.failure);
    r.Failure = HttpFailure::Failed;
  } else if (sink.over || result == CURLE_FILESIZE_EXCEEDED) {
    r.Error = kOverLimitText;
    r.Failure = HttpFailure::OverLimit;
  } else if (result == CURLE_OPERATION_TIMEDOUT && sink.timeout.count() > 0 &&
             Clock::now() - sink.started + kClockSlack >= sink.timeout) {
    r.Error = DeadlineText(sink.timeout);
    r.Failure = HttpFailure::TimedOut;
  } else {
    // A transfer that broke off counts as no answer: a partial body must
    // never pass for a complete one.
    r.Error = errorBuffer && *errorBuffer ? errorBuffer : curl_easy_strerror(result);
    r.Failure = FailureOf(result, sink);
  }
  return r;
}

// The proxy the environment gives curl for `url` (http_proxy, HTTPS_PROXY,
// all_proxy and no_proxy, as curl reads them), as a route for the log, with
// any credentials left out.
std::string EnvironmentRoute(const std::string& url) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  const std::size_t colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "http" : url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string host = colon == std::string::npos ? url : url.substr(colon + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (!host.empty() && host.front() == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else if (const std::size_t port = host.rfind(':'); port != std::string::npos) {
    host = host.substr(0, port);
  }
  std::string noProxy = env("no_proxy");
  if (noProxy.empty()) noProxy = env("NO_PROXY");
  for (std::size_t at = 0; at <= noProxy.size();) {
    const std::size_t comma = std::min(noProxy.find(',', at), noProxy.size());
    std::string entry = noProxy.substr(at, comma - at);
    at = comma + 1;
    entry.erase(0, entry.find_first_not_of(' '));
    entry.erase(entry.find_last_not_of(' ') + 1);
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (entry == "*" || host == entry ||
        (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
         host[host.size() - entry.size() - 1] == '.'))
      return "direct (no_proxy)";
  }
  std::string proxy = env((scheme + "_proxy").c_str());
  if (proxy.empty() && scheme != "http") {
    std::string upper = scheme + "_PROXY";
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    proxy = env(upper.c_str());
  }
  if (proxy.empty()) proxy = env("all_proxy");
  if (proxy.empty()) proxy = env("ALL_PROXY");
  if (proxy.empty()) return "direct";
  if (const std::size_t s = proxy.find("://"); s != std::string::npos) proxy = proxy.substr(s + 3);
  if (const std::size_t at = proxy.rfind('@'); at != std::string::npos) proxy = proxy.substr(at + 1);
  while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
  return "through proxy " + proxy + " (environment)";
}

HttpResponse Get(const std::string& url, const HttpSettings& settings) {
  try {
    GlobalInit();
    // The header list outlives the handle that refers to it.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return NoStatus("cannot create an HTTP request");
    std::string body;
    BodySink sink;
    sink.out = &body;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    headers.reset(ApplySettings(easy.get(), settings, sink, false));
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    if (settings.Cancelled) {
      sink.cancelled = &settings.Cancelled;
      curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, &CancelCheck);
      curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &sink);
    }
    const CURLcode result = curl_easy_perform(easy.get());
    HttpResponse r = Finish(easy.get(), result, sink, errorBuffer);
    if (r.StatusCode != 0) r.Body = std::move(body);
    return r;
  } catch (...) {
    return NoStatus(FailureText(std::current_exception()));
  }
}

}  // namespace

HttpResponse HttpGet(const std::string& url, const HttpSettings& settings) {
  HttpResponse r = Get(url, settings);
  try {
    r.Route = settings.SystemProxy ? EnvironmentRoute(url) : HttpRouteText(settings);
  } catch (...) {
    // The route is for the log only.
  }
  return r;
}

namespace {

// One socket curl asked us to watch.
struct WatchedSocket {
  explicit WatchedSocket(curl_socket_t fd) : fd(fd) {}
  curl_socket_t fd;
  int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
  bool readPending = false;
  bool writePending = false;
  bool removed = false;
};

// Whole milliseconds, rounded up: a wait must not end before it is due.
std::chrono::milliseconds CeilMs(std::chrono::steady_clock::duration d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(OwnerLoop& loop) : driver(loop.Driver()) {
    GlobalInit();
    multi = curl_multi_init();
    easy = curl_easy_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    sink.out = &body;
    sink.pause = [this](BandwidthLimiter::Clock::duration wait) { PauseFor(wait); };
  }

  ~Impl() {
    alive.reset();
    AbortRequest();
    closing = true;
    driver.CancelOneShot(timer);
    driver.CancelOneShot(resumeTimer);
    if (multi) curl_multi_cleanup(multi);  // may still report sockets to forget
    for (auto& [fd, s] : sockets) Forget(*s);
    sockets.clear();
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  // curl calls the socket and timer functions from C: nothing may be thrown
  // through them. On a failure curl ends the transfer (-1), and the request
  // ends with the failure as its error.
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void*) noexcept {
    auto* self = static_cast<Impl*>(user);
    try {
      self->SocketChanged(fd, what);
      return 0;
    } catch (...) {
      self->sink.failure = std::current_exception();
      return -1;
    }
  }

  static int OnTimer(CURLM*, long timeoutMs, void* user) noexcept {
    auto* self = static_cast<Impl*>(user);
    try {
      self->TimerChanged(timeoutMs);
      return 0;
    } catch (...) {
      self->sink.failure = std::current_exception();
      return -1;
    }
  }

  void SocketChanged(curl_socket_t fd, int what) {
    auto it = sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != sockets.end()) {
        Forget(*it->second);
        sockets.erase(it);
      }
      return;
    }
    if (closing) return;
    if (it == sockets.end()) it = sockets.emplace(fd, std::make_shared<WatchedSocket>(fd)).first;
    it->second->wanted = what;
    Watch(it->second);
  }

  void TimerChanged(long timeoutMs) {
    driver.CancelOneShot(timer);
    timer = 0;
    if (timeoutMs < 0 || closing) return;
    std::weak_ptr<int> token = alive;
    timer = driver.StartOneShot(std::chrono::milliseconds(timeoutMs), [this, token] {
      if (token.expired()) return;
      timer = 0;
      int running = 0;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      CollectDone();
    });
  }

  // The descriptor belongs to curl, which closes it after telling us to forget it.
  void Forget(WatchedSocket& s) {
    s.removed = true;
    driver.ForgetDescriptor(s.fd);
  }

  void Watch(const std::shared_ptr<WatchedSocket>& s) {
    if ((s->wanted & CURL_POLL_IN) && !s->readPending) WaitFor(s, true);
    if ((s->wanted & CURL_POLL_OUT) && !s->writePending) WaitFor(s, false);
  }

  void WaitFor(const std::shared_ptr<WatchedSocket>& s, bool read) {
    (read ? s->readPending : s->writePending) = true;
    std::weak_ptr<int> token = alive;
    auto ready = [this, s, read, token] {
      if (token.expired()) return;
      (read ? s->readPending : s->writePending) = false;
      if (s->removed) return;
      int running = 0;
      curl_multi_socket_action(multi, s->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT, &running);
      CollectDone();
      if (s->removed) return;
      // A paused transfer leaves what waits on its socket unread: watching it
      // now would only wake the loop again at once, over and over. The
      // resume watches it again.
      if (paused)
        parked.push_back(s);
      else
        Watch(s);
    };
    // A driver may report edges only; what is already waiting on the socket
    // (data curl left unread while the bandwidth limit held it back) would
    // never raise one, so look first.
    pollfd p{s->fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) {
      driver.Post(ready);
      return;
    }
    driver.WatchDescriptor(s->fd, !read, ready);
  }

  // The write function paused the transfer: it goes on when the limiter
  // allows, from a timer of the owner loop. curl_easy_pause hands over the
  // bytes it held back (the write function may pause it again) and asks for
  // its timer to continue the transfer.
  void PauseFor(BandwidthLimiter::Clock::duration wait) {
    if (paused || closing) return;
    paused = true;
    std::weak_ptr<int> token = alive;
    const std::uint64_t mine = generation;
    resumeTimer = driver.StartOneShot(CeilMs(wait), [this, token, mine] {
      if (token.expired() || generation != mine || !paused) return;
      resumeTimer = 0;
      paused = false;
      if (!busy) return;
      curl_easy_pause(easy, CURLPAUSE_CONT);
      CollectDone();
      Unpark();
    });
  }

  void Unpark() {
    if (paused) return;
    std::vector<std::shared_ptr<WatchedSocket>> waiting;
    waiting.swap(parked);
    for (auto& s : waiting)
      if (!s->removed) Watch(s);
  }

  void CollectDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy || !busy) continue;
      Complete(Outcome(msg->data.result));
      return;
    }
    // A callback failed and curl goes on regardless: the request ends here.
    if (busy && sink.failure) Complete(Outcome(CURLE_ABORTED_BY_CALLBACK));
  }

  HttpResponse Outcome(CURLcode result) {
    try {
      return Finish(easy, result, sink, errorBuffer);
    } catch (...) {
      return NoStatus(FailureText(std::current_exception()));
    }
  }

  // Ends the running request with `r`, the body added when it has a status.
  // The completion is delivered as a handler of its own, so that it may
  // issue the next request on this client or abort others freely.
  void Complete(HttpResponse r) {
    curl_multi_remove_handle(multi, easy);
    busy = false;
    driver.CancelOneShot(deadlineTimer);
    deadlineTimer = 0;
    if (r.StatusCode != 0) r.Body = std::move(body);
    body.clear();
    body.shrink_to_fit();
    const std::uint64_t mine = generation;
    std::weak_ptr<int> token = alive;
    driver.Post([this, token, mine, r = std::move(r)]() mutable {
      if (token.expired() || generation != mine || !done) return;
      Completion d = std::move(done);
      done = nullptr;
      d(std::move(r));
    });
  }

  // The whole request's deadline, on the owner loop: it holds even while
  // the transfer is paused by the bandwidth limit or curl waits on a socket.
  void StartDeadline(std::chrono::milliseconds timeout) {
    std::weak_ptr<int> token = alive;
    const std::uint64_t mine = generation;
    deadlineTimer = driver.StartOneShot(timeout, [this, token, mine, timeout] {
      if (token.expired() || generation != mine || !busy) return;
      deadlineTimer = 0;
      Complete(NoStatus(DeadlineText(timeout), HttpFailure::TimedOut));
    });
  }

  void AbortRequest() {
    ++generation;
    done = nullptr;
    paused = false;
    driver.CancelOneShot(resumeTimer);
    resumeTimer = 0;
    driver.CancelOneShot(deadlineTimer);
    deadlineTimer = 0;
    Unpark();
    if (!busy) return;
    curl_multi_remove_handle(multi, easy);
    busy = false;
    body.clear();
    body.shrink_to_fit();
  }

  OwnerLoopDriver& driver;
  OwnerLoopDriver::Id timer = 0;        // curl's own
  OwnerLoopDriver::Id resumeTimer = 0;  // the end of a bandwidth pause
  OwnerLoopDriver::Id deadlineTimer = 0;  // the end of the whole request
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::map<curl_socket_t, std::shared_ptr<WatchedSocket>> sockets;
  std::vector<std::shared_ptr<WatchedSocket>> parked;  // left unwatched while paused
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  HttpSettings settings;
  std::shared_ptr<BandwidthLimiter> ownLimit = std::make_shared<BandwidthLimiter>();
  std::shared_ptr<BandwidthLimiter> limit;  // the running request's
  std::string body;
  BodySink sink;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Completion done;
  std::uint64_t generation = 0;
  bool busy = false;
  bool paused = false;
  bool closing = false;
};

HttpClient::HttpClient(OwnerLoop& loop) : impl_(std::make_unique<Impl>(loop)) {}
HttpClient::~HttpClient() = default;

void HttpClient::Configure(const HttpSettings& settings) { impl_->settings = settings; }
const HttpSettings& HttpClient::Settings() const { return impl_->settings; }

void HttpClient::Get(const std::string& url, Completion done) {
  Impl& m = *impl_;
  m.AbortRequest();
  if (!m.multi || !m.easy) {
    // No handles: answer as a request that got no status.
    std::weak_ptr<int> token = m.alive;
    const std::uint64_t mine = m.generation;
    m.done = std::move(done);
    m.driver.Post([&m, token, mine] {
      if (token.expired() || m.generation != mine || !m.done) return;
      Completion d = std::move(m.done);
      HttpResponse r;
      r.Error = "cannot create an HTTP request";
      d(std::move(r));
    });
    return;
  }
  curl_easy_reset(m.easy);
  curl_slist_free_all(m.headers);
  m.body.clear();
  m.sink.out = &m.body;
  m.errorBuffer[0] = 0;
  if (m.settings.SharedLimit) {
    m.limit = m.settings.SharedLimit;
  } else {
    m.ownLimit->SetRate(m.settings.BandwidthLimit);
    m.limit = m.ownLimit;
  }
  m.sink.limiter = m.limit->Rate() > 0 ? m.limit.get() : nullptr;
  m.headers = ApplySettings(m.easy, m.settings, m.sink, true);
  curl_easy_setopt(m.easy, CURLOPT_ERRORBUFFER, m.errorBuffer);
  curl_easy_setopt(m.easy, CURLOPT_URL, url.c_str());
  m.done = std::move(done);
  m.busy = true;
  // The first step comes through the timer callback, never from in here.
  const CURLMcode added = curl_multi_add_handle(m.multi, m.easy);
  if (added != CURLM_OK || m.sink.failure) {
    m.Complete(m.sink.failure ? NoStatus(FailureText(m.sink.failure)) : NoStatus(curl_multi_strerror(added)));
    return;
  }
  if (m.sink.timeout.count() > 0) m.StartDeadline(m.sink.timeout);
}

void HttpClient::Abort() { impl_->AbortRequest(); }

bool HttpClient::Busy() const { return impl_->busy; }

}  // namespace nxr::platform
