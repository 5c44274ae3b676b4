/*
 * Runs an update pass over HTTP on the owner loop. Manifest addresses are taken in order, each
 * through the site walk's signature and root steps when the trust chain is active. For each newly
 * selected update, its parts list and its parts are fetched, then the update is assembled.
 * Requests are asynchronous: each completion handler returns at once when Stopped is set, hands
 * the response to the walk, and chooses the next request, a timer-driven retry, the wait for the
 * update file, or the end of the pass. Start and Abort may be called from any thread; they are
 * posted to the loop behind a weak token that the destructor expires. Ending paths go through
 * EndPass, which clears Busy last.
 */
#include "agent/engine/pass/TSocketDownloader.h"

#include <ctime>

#include <algorithm>
#include <exception>

#include "agent/engine/RegistrySettings.h"
#include "agent/engine/store/StateFiles.h"
#include "agent/engine/Common.h"
#include "agent/engine/base/SaturatingAdd.h"
#include "agent/engine/pass/TPassRecord.h"
#include "agent/engine/store/LocalNames.h"
#include "agent/engine/base/TMd5.h"
#include "agent/engine/base/TextUtil.h"
#include "agent/engine/site/UpdXml.h"
#include "agent/engine/WindowMessages.h"
#include "platform/FileSystem.h"

namespace nxr::engine {

namespace {

// Gives a response body's memory back at once. Assigning an empty string
// would keep the buffer (it only copies the empty text into it), and a part
// document may be megabytes that the next step of the pass then holds twice.
void ReleaseBody(std::string& body) { std::string().swap(body); }

}  // namespace

// Each timer is bound to its handler with the interval Timing gives now; DoStart sets the
// intervals again for every pass. The clients start from the proxy settings with no bandwidth
// limit, and each request is configured afresh by ApplyConnectionSettings.
TSocketDownloader::TSocketDownloader(platform::NotifyHandle notifyWindow,
                                     platform::OwnerLoop& ownerLoop, const TDownloadTiming& timing)
    : TDownloader(notifyWindow),
      Timing(timing),
      loop_(ownerLoop),
      limiter_(std::make_shared<platform::BandwidthLimiter>()),
      manifestClient_(ownerLoop),
      partClient_(ownerLoop),
      partsListClient_(ownerLoop),
      retryTimer_(ownerLoop, timing.Pause, [this] { OnRetryTimer(); }),
      manifestTimer_(ownerLoop, timing.ManifestWatchdog, [this] { OnManifestTimeout(); }),
      partsListTimer_(ownerLoop, timing.Pause, [this] { OnPartsListRetryTimer(); }),
      waitFileTimer_(ownerLoop, timing.Pause, [this] { OnWaitFileTimer(); }),
      manifestRetryTimer_(ownerLoop, timing.ManifestRetryPause, [this] { OnManifestRetryTimer(); }) {
  platform::HttpSettings base = ConnectionSettings(ProxyParams, 0);
  manifestClient_.Configure(base);
  partClient_.Configure(base);
  partsListClient_.Configure(base);
}

TSocketDownloader::~TSocketDownloader() {
  // Expiring the token first makes any Start or Abort closure still queued on the loop do nothing
  // once this object is gone.
  alive_.reset();
  try {
    // A pass ended by the program's stop records itself as cancelled.
    if (running_ && !PassRecorded) WriteState(kStateCancelled);
    // An abort without a report stops the timers and clients, and ends the pass if one was
    // running.
    DoAbort(false, std::string());
  } catch (...) {
    // Destruction goes on whatever happens.
  }
}

// ---------------------------------------------------------------- settings

platform::HttpSettings TSocketDownloader::ConnectionSettings(const TProxyParams& proxy,
                                                             std::int32_t bandwidthLimit) {
  platform::HttpSettings s;
  s.Agent = kHttpAgent;
  // With UseProxy set, the system proxy is used only when UseSysProxy is also set and the
  // configured host and credentials are all empty. In that case the system host and port are used,
  // with keep-alive and the empty credentials.
  if (proxy.UseProxy) {
    s.ProxyHost = proxy.Server;
    s.ProxyPort = std::to_string(proxy.Port);
    s.ProxyUser = proxy.Username;
    s.ProxyPassword = proxy.Password;
    s.ProxyKeepAlive = true;
    if (proxy.UseSysProxy && proxy.Server.empty() && proxy.Username.empty() && proxy.Password.empty()) {
      s.ProxyHost = proxy.SysServer;
      s.ProxyPort = std::to_string(proxy.SysPort);
    }
  } else if (proxy.UseSysProxy) {
    s.ProxyHost = proxy.SysServer;
    s.ProxyPort = std::to_string(proxy.SysPort);
    s.ProxyKeepAlive = true;
  } else {
    // Without any proxy only the port text "80" is set, and the host stays empty.
    s.ProxyPort = "80";
  }
  // A limit of 0 means no limit. Any other value is clamped into the allowed range, so a value
  // below kMinBandwidthLimit becomes kMinBandwidthLimit.
  if (bandwidthLimit == 0) {
    s.BandwidthLimit = 0;
  } else {
    s.BandwidthLimit = std::clamp(bandwidthLimit, kMinBandwidthLimit, kMaxBandwidthLimit);
  }
  return s;
}

std::string TSocketDownloader::Route() const {
  // The route text that log lines and failure causes name.
  return platform::HttpRouteText(ConnectionSettings(ProxyParams, BandwidthLimit));
}

void TSocketDownloader::ApplyConnectionSettings(platform::HttpClient& client, std::uint64_t maxBodyBytes) const {
  try {
    platform::HttpSettings s = ConnectionSettings(ProxyParams, BandwidthLimit);
    // The manifest client gets a stall timeout of 0; its requests run under manifestTimer_. The
    // parts-list and part clients get Timing's stall timeout.
    s.StallTimeout = &client == &manifestClient_ ? std::chrono::milliseconds(0) : Timing.StallTimeout;
    s.MaxBodyBytes = maxBodyBytes;
    // The deadline grows with the body limit and the bandwidth limit, so a large part is given
    // more time than a small list.
    s.Timeout = Timing.TransferDeadline(maxBodyBytes, s.BandwidthLimit);
    s.CaFile = Locations.TrustCaFile;
    // One limiter is shared by all three clients, and its rate is reset to the current limit on
    // every request.
    limiter_->SetRate(s.BandwidthLimit);
    s.SharedLimit = limiter_;
    client.Configure(s);
  } catch (const std::exception&) {
    // The request goes out with what the client already had.
  }
}

std::vector<std::string> TSocketDownloader::ManifestAddresses() const {
  // Configured ManifestUrls override the addresses UpdateManifestUrls gives.
  return ManifestUrls.empty() ? UpdateManifestUrls() : ManifestUrls;
}

// ------------------------------------------------------------ entry points

void TSocketDownloader::Start() {
  // Claimed here rather than on the loop: from now on the worker sees a pass
  // and leaves the settings alone, even before the loop has taken it up.
  if (Busy.exchange(true)) return;
  // On the owner thread the pass starts at once. From any other thread it is posted, and the weak
  // token keeps the closure from touching a destroyed downloader.
  if (loop_.IsOwnerThread()) return DoStart();
  std::weak_ptr<int> token = alive_;
  loop_.Post([this, token] {
    if (!token.expired()) DoStart();
  });
}

void TSocketDownloader::Abort(bool report) {
  // The caller owns the settings: the loop gets the one path it writes to.
  std::string stateFile = report ? Locations.DownloadStateFile : std::string();
  if (loop_.IsOwnerThread()) return DoAbort(report, stateFile);
  std::weak_ptr<int> token = alive_;
  // The state file path is captured by value, so the loop never reads Locations for this abort; an
  // empty path goes with report false.
  loop_.Post([this, token, report, stateFile = std::move(stateFile)] {
    if (!token.expired()) DoAbort(report, stateFile);
  });
}

void TSocketDownloader::EndPass() {
  EndTrust();
  // running_ is cleared before Busy, so a new Start cannot be claimed while this pass still counts
  // as running.
  running_ = false;
  // Last of all: once Busy is false the worker may change the settings.
  Busy = false;
}

void TSocketDownloader::StopTransfers() {
  try {
    // -1 marks no update and no part in progress, which lets BeginUpdates and BeginParts begin
    // again in the next pass.
    UpdateIndex = -1;
    PartIndex = -1;
    retryTimer_.SetEnabled(false);
    manifestTimer_.SetEnabled(false);
    partsListTimer_.SetEnabled(false);
    waitFileTimer_.SetEnabled(false);
    manifestRetryTimer_.SetEnabled(false);
    // Aborted requests may still complete, but their handlers return on Stopped, which each caller
    // sets before this.
    manifestClient_.Abort();
    partClient_.Abort();
    partsListClient_.Abort();
  } catch (const std::exception&) {
    // The cancel is reported all the same.
  }
}

void TSocketDownloader::DoStart() {
  running_ = true;
  ForgetStoredParts();
  PostToWindow(NotifyWindow, WM_UPD_STARTED);
  // The last pass's state file is removed first, so readers never take it for this pass's state.
  platform::RemoveFile(Locations.DownloadStateFile);
  // Without an upgrades folder, a database state file, or a database state that loads, the pass
  // ends at once: it posts idle and writes no state.
  if (!Locations.UpgradesFolder.empty() && !Locations.DbStateFile.empty() && LoadDbState()) {
    RemoveLeftoverTempFiles();
    try {
      // The addresses are read once per pass. If reading them throws, the list is empty, the first
      // manifest request's at(0) throws, and Fail writes the error state.
      manifestUrls_ = ManifestAddresses();
    } catch (const std::exception&) {
      manifestUrls_.clear();
    }
    retryTimer_.SetInterval(Timing.Pause);
    partsListTimer_.SetInterval(Timing.Pause);
    waitFileTimer_.SetInterval(Timing.Pause);
    manifestTimer_.SetInterval(Timing.ManifestWatchdog);
    manifestRetryTimer_.SetInterval(Timing.ManifestRetryPause);
    // A cancel of an earlier pass (either downloader's) must not cut this
    // one's assembly short: the assembly honours the process-wide flag.
    StopRequested = false;
    // Every per-pass counter and flag is reset here, before the first request can read it.
    Stopped = false;
    AnyInPlace = false;
    UpdateIndex = -1;
    PartIndex = -1;
    ManifestIndex = 0;
    RetryUpdateId = 0;
    manifestRetries_ = 0;
    signatureAccepted_ = false;
    // The trust chain begins at the current wall-clock time; if it cannot begin, the pass ends as
    // refused before any request.
    if (!BeginTrust(static_cast<std::int64_t>(std::time(nullptr)))) {
      EndRefusedPass();
      return;
    }
    RequestManifest();
  } else {
    PostToWindow(NotifyWindow, WM_UPD_IDLE);
    EndPass();
  }
}

void TSocketDownloader::DoAbort(bool report, const std::string& stateFile) {
  // Stopped makes this run once per pass; DoStart clears it.
  if (Stopped) return;
  Stopped = true;
  // A Start whose pass the loop has not yet taken up keeps its claim: that
  // pass begins after this.
  const bool ends = running_;
  StopTransfers();
  if (report) {
    PostToWindow(NotifyWindow, WM_UPD_CANCELLED);
    // The state goes to the path captured when Abort was called, followed by the pass record;
    // PassRecorded keeps the destructor from recording the pass a second time.
    WriteDownloadState(stateFile, kStateCancelled, CurrentUpdateId, DoneBytes, TotalBytes);
    RecordPassOutcome(stateFile, kStateCancelled, {});
    PassRecorded = true;
  }
  if (ends) EndPass();
}

// A blocking probe that keeps no body and gives up when StopRequested is set. It tries the
// addresses in order and returns true at the first 2xx status; it returns false when none answers
// that way or the addresses cannot be read.
bool TSocketDownloader::CanConnect() {
  platform::HttpSettings s = ConnectionSettings(ProxyParams, BandwidthLimit);
  s.Timeout = Timing.ConnectTimeout;
  s.StallTimeout = Timing.ConnectTimeout;
  s.KeepBody = false;
  s.Cancelled = [] { return StopRequested.load(); };
  s.CaFile = Locations.TrustCaFile;
  CertificateRefusal.clear();
  std::vector<std::string> urls;
  try {
    urls = ManifestAddresses();
  } catch (const std::exception&) {
    return false;
  }
  for (const std::string& url : urls) {
    const platform::HttpResponse r = platform::HttpGet(url, s);
    NoteResponse(r, url, platform::HttpRouteText(s), true);
    if (r.StatusCode >= 200 && r.StatusCode <= 299) return true;
  }
  return false;
}

// ---------------------------------------------------------------- helpers

void TSocketDownloader::EndRefusedPass() {
  // Without a refusal state from the chain, the pass ends as an error.
  WriteState(RefusalState().value_or(kStateError));
  PostToWindow(NotifyWindow, WM_UPD_ERROR_ICON);
  PostToWindow(NotifyWindow, WM_UPD_FAILED);
  EndPass();
}

TWalkResult TSocketDownloader::TakeStep(const TWalkStep& step, const platform::HttpResponse& r) {
  // Only status 200 counts as came, so a 204 or 206 is taken as a document that did not come.
  return Walk.Take(step, TWalkAnswer::Of(r, r.StatusCode == 200));
}

void TSocketDownloader::Fail() {
  WriteState(kStateError);
  PostToWindow(NotifyWindow, WM_UPD_FAILED);
  EndPass();
}

void TSocketDownloader::PublishProgress(bool sent) {
  // The progress values are stored before the message, so the window reads the current numbers.
  // With sent the message is sent and waited for; otherwise it is posted.
  DownloadProgress.Store({CurrentUpdateId, TotalBytes, DoneBytes});
  if (sent)
    SendToWindow(NotifyWindow, WM_UPD_PROGRESS);
  else
    PostToWindow(NotifyWindow, WM_UPD_PROGRESS);
  WriteState(kStateProgress);
}

// UpdateIndex is 1-based, so this is valid only while it lies between 1 and Updates.Count().
TUpdateItem& TSocketDownloader::CurrentUpdate() const { return *Updates.Items(UpdateIndex - 1); }

// Sums the sizes of parts 1 to position-1 and stops at the part count, saturating. For example,
// sizes 10, 20 and 30 with position 3 give 30.
std::int64_t TSocketDownloader::SizeBefore(int position) const {
  std::int64_t sum = 0;
  for (int k = 1; k < position && k <= Parts.Count(); ++k) sum = SaturatingAdd(sum, Parts.Items(k - 1)->Size);
  return sum;
}

// --------------------------------------------------------------- manifest

void TSocketDownloader::RequestManifest() {
  if (Stopped) return;
  try {
    // at throws once ManifestIndex is past the last address, and the catch ends the pass through
    // Fail.
    const std::string url = manifestUrls_.at(static_cast<std::size_t>(ManifestIndex));
    manifestTimer_.SetEnabled(true);
    // With the chain active the address's signature document comes first;
    // once it is accepted, the step in hand is the manifest.
    if (!signatureAccepted_) addressStep_ = Walk.Begin(url);
    // The step in hand is the signature, a root, or the manifest, according to what the walk asked
    // for last.
    RequestAddressStep();
  } catch (const std::exception&) {
    Fail();
  }
}

void TSocketDownloader::RequestAddressStep() {
  ApplyConnectionSettings(manifestClient_, addressStep_.Limit);
  // The purpose is captured when the request is sent, so the answer is routed by the step it
  // answers even if addressStep_ changes before it comes.
  manifestClient_.Get(addressStep_.Url, [this, purpose = addressStep_.Purpose](platform::HttpResponse&& r) {
    switch (purpose) {
      case TWalkPurpose::Signature:
        OnSignatureDone(std::move(r));
        break;
      case TWalkPurpose::Root:
        OnRootDone(std::move(r));
        break;
      default:
        OnManifestDone(std::move(r));
        break;
    }
  });
}

void TSocketDownloader::OnSignatureDone(platform::HttpResponse&& r) {
  if (Stopped) return;
  try {
    manifestTimer_.SetEnabled(false);
    // In OnManifestDone this step is not a manifest step, so its turn is Failed and the no-answer
    // retry applies.
    if (r.StatusCode == 0) {
      // No answer: as for the manifest itself (OnManifestDone).
      OnManifestDone(std::move(r));
      return;
    }
    TWalkResult w = TakeStep(addressStep_, r);
    // The log gets the clock note on a signature refused for the clock.
    if (!w.ClockNote.empty()) LogLine(w.ClockNote);
    // Released only after TakeStep, because the walk's answer views this body.
    ReleaseBody(r.Body);
    SignatureStepDone(std::move(w));
  } catch (const std::exception&) {
    Fail();
  }
}

void TSocketDownloader::SignatureStepDone(TWalkResult&& w) {
  // A root is fetched for the same address under a rearmed watchdog; nothing is stored until the
  // signature step ends.
  if (w.Turn == TWalkTurn::Fetch && w.Next.Purpose == TWalkPurpose::Root) {
    addressStep_ = std::move(w.Next);
    manifestTimer_.SetEnabled(true);
    RequestAddressStep();
    return;
  }
  // What was accepted is stored before anything it vouches for is used.
  if (!SaveTrust() || w.Turn != TWalkTurn::Fetch) {
    // Refused turns end here after their state has been stored, and so does a failure to store.
    EndRefusedPass();
    return;
  }
  // With this flag set, RequestManifest keeps the manifest step in addressStep_ instead of
  // starting the address over with its signature.
  signatureAccepted_ = true;
  addressStep_ = std::move(w.Next);
  RequestManifest();
}

void TSocketDownloader::OnRootDone(platform::HttpResponse&& r) {
  if (Stopped) return;
  try {
    manifestTimer_.SetEnabled(false);
    // Root answers are noted in the log; signature answers are not noted.
    NoteResponse(r, addressStep_.Url, Route());
    TWalkResult w = TakeStep(addressStep_, r);
    ReleaseBody(r.Body);
    SignatureStepDone(std::move(w));
  } catch (const std::exception&) {
    Fail();
  }
}

void TSocketDownloader::OnManifestDone(platform::HttpResponse&& r) {
  if (Stopped) return;
  try {
    manifestTimer_.SetEnabled(false);
    // Only the first address's manifest is read with the second argument false.
    const bool first = ManifestIndex == 0;
    const std::string url = manifestUrls_.at(static_cast<std::size_t>(ManifestIndex));
    // Advanced before anything else, so the next request goes to the next address; the no-answer
    // retry undoes it.
    ++ManifestIndex;
    // A signature document without any answer comes here too: the walk
    // takes only the manifest's own answer.
    const bool manifestStep = addressStep_.Purpose == TWalkPurpose::Manifest;
    // Cleared so the next address, or a retry of this one, starts again with its signature.
    signatureAccepted_ = false;
    NoteResponse(r, url, Route());
    const TWalkTurn turn = manifestStep ? TakeStep(addressStep_, r).Turn : TWalkTurn::Failed;
    if (turn == TWalkTurn::Refused) {
      EndRefusedPass();
      return;
    }
    // Each used manifest leads to the next address. After the last one, nothing new selected ends
    // the pass in the nothing state, and anything selected starts the updates.
    if (turn == TWalkTurn::Use) {
      std::string body = std::move(r.Body);
      ReadManifestStream(body, !first);
      ReleaseBody(body);
      if (static_cast<std::size_t>(ManifestIndex) < manifestUrls_.size()) {
        RequestManifest();
      } else if (SelectNewUpdates() <= 0) {
        PostToWindow(NotifyWindow, WM_UPD_ALL_LOADED);
        WriteState(kStateNothing);
        EndPass();
      } else {
        BeginUpdates();
      }
      return;
    }
    ReleaseBody(r.Body);
    // A failed address drops every update collected from the addresses read before it.
    Updates.Clear();
    // A certificate failure ends the pass as refused; the state is the chain's refusal state, or
    // an error when there is none.
    if (r.Kind() == platform::HttpFailure::Certificate) {
      EndRefusedPass();
    } else if (r.StatusCode == 0 && manifestRetries_ < Timing.ManifestRetryLimit) {
      // No answer at all: ask the same address again after a pause, a
      // bounded number of times, so that a dead server cannot keep the
      // loop spinning.
      ++manifestRetries_;
      // Undoing the increment makes the retry ask the same address. With a limit of 2, for
      // example, an address is asked three times before the pass ends as no server.
      --ManifestIndex;
      signatureAccepted_ = false;
      manifestRetryTimer_.SetEnabled(true);
    } else {
      // This is reached by a status other than 200, a Failed turn with a status, or no answer
      // after the retries are used up. Even on the first of several addresses it ends the pass as
      // no server.
      PostToWindow(NotifyWindow, WM_UPD_ERROR_ICON);
      PostToWindow(NotifyWindow, WM_UPD_NO_CONNECTION);
      WriteState(kStateNoServer);
      EndPass();
    }
  } catch (const std::exception&) {
    Fail();
  }
}

void TSocketDownloader::OnManifestRetryTimer() {
  // Disabled first, so the timer fires once for each time it is armed.
  manifestRetryTimer_.SetEnabled(false);
  RequestManifest();
}

// The watchdog fires while a manifest-client request is out. Setting Stopped makes its late
// handler do nothing, and StopTransfers aborts every request.
void TSocketDownloader::OnManifestTimeout() {
  manifestTimer_.SetEnabled(false);
  if (Stopped) return;
  Stopped = true;
  StopTransfers();
  // ManifestIndex still names the address in flight, because OnManifestDone has not run for it.
  NoteFailure(manifestUrls_.at(static_cast<std::size_t>(ManifestIndex)) + ": no answer within " +
              std::to_string(Timing.ManifestWatchdog.count()) + " ms (" + Route() + ")");
  ++ManifestIndex;
  PostToWindow(NotifyWindow, WM_UPD_ERROR_ICON);
  PostToWindow(NotifyWindow, WM_UPD_NO_CONNECTION);
  WriteState(kStateNoServer);
  EndPass();
}

// ---------------------------------------------------------------- updates

void TSocketDownloader::BeginUpdates() {
  // The -1 sentinel makes this begin the updates only once per pass.
  if (UpdateIndex >= 0 || Stopped) return;
  UpdateIndex = 0;
  ListRetryCount = RetryCount = 0;
  AnyFailed = false;
  NextUpdate();
}

void TSocketDownloader::NextUpdate() {
  // A loop rather than a call per update in place, so that a long list of
  // such updates does not grow the stack.
  for (;;) {
    if (Stopped) return;
    CurrentUpdateId = -1;
    TotalBytes = DoneBytes = 0;
    ++UpdateIndex;
    // Past the last update: report the outcome, write its state, clean up the finished parts, and
    // write the upgrade command before the pass ends.
    if (UpdateIndex > Updates.Count()) {
      UpdateIndex = -1;
      bool errorIcon = false;
      // UpdatesOutcome decides from AnyInPlace and AnyFailed whether the error icon is shown, as
      // well as the message and the state code.
      const TPassOutcome outcome = UpdatesOutcome(AnyInPlace, AnyFailed, errorIcon);
      if (errorIcon) PostToWindow(NotifyWindow, WM_UPD_ERROR_ICON);
      PostToWindow(NotifyWindow, outcome.Message);
      WriteState(outcome.StateCode);
      RemoveFinishedParts();
      PostToWindow(NotifyWindow, WM_UPD_READY);
      WriteUpgradeCommand(Locations.UpgradeCommandFile, kUpgradeCommandWord, kUpgradeCommandPassOver);
      EndPass();
      return;
    }
    TUpdateItem& update = CurrentUpdate();
    CurrentUpdateId = update.Id;
    UpdateFileName = LocalNameFromUrl(update.FileUrl).value_or(std::string());
    // An update already in place is marked and skipped without any request.
    if (IsUpdateInPlace(update)) {
      update.InPlace = true;
      AnyInPlace = true;
      continue;
    }
    // Every update gets its full count of attempts, whatever the one before
    // it (or the same update in an earlier pass) used up.
    ListRetryCount = RetryCount = 0;
    const auto localPath = UpdateLocalPath(update);
    // Either path being refused fails the update before anything is removed or requested.
    if (!localPath || !PartsListPath(update)) {
      // A name that would leave its folder: nothing is fetched or written for it.
      NoteFailure(RefusedNameCause(update));
      AnyFailed = true;
      continue;
    }
    // The old update file and its checksum are removed before the fetch, so a stale file cannot
    // count as this pass's result.
    platform::RemoveFile(*localPath);
    platform::RemoveFile(UpdateChecksumPathOf(*localPath));
    RequestPartsList();
    return;
  }
}

void TSocketDownloader::RequestPartsList() {
  if (Stopped) return;
  try {
    const TUpdateItem& update = CurrentUpdate();
    // The parts list step is rebuilt on every attempt from the update's parts address and its list
    // binding.
    listStep_ = Walk.ListStep(update.Id, update.PartsUrl, update.ListBinding);
    ApplyConnectionSettings(partsListClient_, listStep_.Limit);
    partsListClient_.Get(listStep_.Url,
                         [this](platform::HttpResponse&& r) { OnPartsListDone(std::move(r)); });
  } catch (const std::exception&) {
    Fail();
  }
}

void TSocketDownloader::OnPartsListDone(platform::HttpResponse&& r) {
  if (Stopped) return;
  try {
    TUpdateItem& update = CurrentUpdate();
    NoteResponse(r, update.PartsUrl, Route());
    // The body is used only when the walk vouches for it and the list reads; a refused turn is
    // retried like any other failure.
    if (TakeStep(listStep_, r).Turn == TWalkTurn::Use && ReadPartsList(r.Body)) {
      ReleaseBody(r.Body);
      BeginParts();
    } else if (ListRetryCount > 2) {
      NoteFailure("update " + std::to_string(update.Id) + ": its parts list " + update.PartsUrl +
                  " was not had whole in " + std::to_string(ListRetryCount + 1) + " attempts");
      if (!waitFileTimer_.Enabled()) StartWait();
    } else {
      // Another attempt follows after the timer's pause.
      ++ListRetryCount;
      partsListTimer_.SetEnabled(true);
    }
  } catch (const std::exception&) {
    Fail();
  }
}

void TSocketDownloader::OnPartsListRetryTimer() {
  partsListTimer_.SetEnabled(false);
  RequestPartsList();
}

bool TSocketDownloader::ReadPartsList(const std::string& buffer) {
  // An empty body is no list at all, so it goes to a retry.
  if (buffer.empty()) return false;
  try {
    pugi::xml_document doc;
    // Parsing is bounded by the list limit, whatever limit the fetch itself allowed.
    ParseXml(doc, buffer, kMaxListDocumentBytes);
    TUpdateItem& update = CurrentUpdate();
    const auto listPath = PartsListPath(update);
    if (!listPath) return false;
    // Counted afresh: a list read again after a failed attempt must not add
    // its sizes twice.
    update.TotalSize = 0;
    Parts.Clear();
    if (!ReadPartsList(doc, Parts, &update)) return false;
    NoteParts(update, Parts);
    // The canonical form of the list is written only once every part has been read from it.
    WriteTextFile(*listPath, WriteCanonical(doc));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ------------------------------------------------------------------ parts

void TSocketDownloader::BeginParts() {
  if (PartIndex >= 0 || Stopped) return;
  PartIndex = 0;
  // TotalBytes is taken from the size ReadPartsList has just counted for the update.
  TotalBytes = CurrentUpdate().TotalSize;
  DoneBytes = 0;
  ForceFetch = false;
  NextPart();
}

void TSocketDownloader::NextPart() {
  for (;;) {
    if (Stopped) return;
    ++PartIndex;
    // Past the last part, the whole set is checked: a bad part is fetched again while fewer than 3
    // rounds have been used, and otherwise the update waits for its file.
    if (PartIndex > Parts.Count()) {
      PublishProgress(true);
      const int bad = FindFirstBadPart(Parts);
      TUpdateItem& update = CurrentUpdate();
      if (bad != -1) {
        ++RetryCount;
        if (RetryCount < 3) {
          // OnRetryTimer decrements PartIndex and NextPart increments it again, so with bad 3 the
          // next request is for part 3 itself, fetched without its check.
          PartIndex = bad;
          ForceFetch = true;
          DoneBytes = SizeBefore(bad);
          // A timer already armed is left alone, so it fires once and keeps the update id it was
          // given.
          if (!retryTimer_.Enabled()) {
            RetryUpdateId = update.Id;
            retryTimer_.SetEnabled(true);
          }
        } else {
          StartWait();
        }
      } else if (AssembleUpdate(UpdateFileName, update.Md5(), Parts, update.UpdVer, update.FileBinding)) {
        update.InPlace = true;
        AnyInPlace = true;
        PartIndex = -1;
        RemoveFinishedParts();
        NextUpdate();
      } else {
        StartWait();
      }
      return;
    }
    // Retries are counted across parts and rounds; at 3 the update fails and the pass goes on with
    // the next one.
    if (RetryCount >= 3) {
      NoteFailure("update " + std::to_string(CurrentUpdate().Id) + ": its parts did not all match their checksums in " +
                  std::to_string(RetryCount) + " rounds");
      AnyFailed = true;
      PartIndex = -1;
      NextUpdate();
      return;
    }
    // A part already in place lets the loop go on with the next one.
    if (RequestPart()) return;
  }
}

// Returns true when NextPart's loop must stop: a request is out, the update failed, or the pass
// stopped. It returns false when the part is already present.
bool TSocketDownloader::RequestPart() {
  if (Stopped || Parts.Count() == 0) return true;
  try {
    const TUpdatePart& part = *Parts.Items(PartIndex - 1);
    const auto path = PartLocalPath(part);
    const auto checksum = PartChecksumPath(part);
    if (!path || !checksum) {
      // A name that would leave its folder fails its update.
      NoteFailure("update " + std::to_string(CurrentUpdate().Id) + ": the name of part " + part.FileUrl +
                  " is refused (it would leave the parts folder or name a file of the agent's own)");
      AnyFailed = true;
      PartIndex = -1;
      NextUpdate();
      return true;
    }
    PartPath = *path;
    PartMd5Path = *checksum;
    CheckAfterFetch = false;
    // A forced fetch skips the local check but must pass its check after storing; otherwise the
    // part is fetched again.
    if (ForceFetch) {
      ForceFetch = false;
      CheckAfterFetch = true;
    } else {
      // A present part only adds its size to the progress. A digest that differs is fetched and
      // must check after storing. A missing part, or a checksum text that differs, is simply
      // fetched.
      switch (CheckPart(part)) {
        case TPartCheck::Present:
          DoneBytes = SaturatingAdd(DoneBytes, part.Size);
          PublishProgress(true);
          return false;
        case TPartCheck::DigestDiffers:
          CheckAfterFetch = true;
          break;
        case TPartCheck::Missing:
        case TPartCheck::ChecksumTextDiffers:
          break;
      }
    }
    partStep_ = Walk.PartStep(CurrentUpdate().Id, part.Id, part.FileUrl, part.DocBinding, part.Size);
    ApplyConnectionSettings(partClient_, partStep_.Limit);
    partClient_.Get(partStep_.Url, [this](platform::HttpResponse&& r) { OnPartDone(std::move(r)); });
  } catch (const std::exception&) {
    Fail();
  }
  return true;
}

void TSocketDownloader::OnPartDone(platform::HttpResponse&& r) {
  if (Stopped) return;
  try {
    TUpdateItem& update = CurrentUpdate();
    const TUpdatePart& part = *Parts.Items(PartIndex - 1);
    bool stored = false;
    bool checked = false;
    NoteResponse(r, part.FileUrl, Route());
    // An error page is no part document, even when it happens to be XML;
    // nor is one that its signed parts list does not vouch for.
    if (TakeStep(partStep_, r).Turn == TWalkTurn::Use) {
      // An XML error from StorePart counts as not stored; any other exception reaches Fail.
      try {
        checked = StorePart(part, PartPath, PartMd5Path, r.Body, Trust.Active());
        stored = true;
      } catch (const EXmlError&) {
        stored = false;
      }
    }
    ReleaseBody(r.Body);
    // The same part is asked for again after the pause, because OnRetryTimer steps PartIndex back
    // by one before NextPart.
    if (!stored) {
      ++RetryCount;
      RetryUpdateId = update.Id;
      retryTimer_.SetEnabled(true);
      return;
    }
    // A part that checked after its fetch no longer needs the retry.
    if (CheckAfterFetch && checked) CheckAfterFetch = false;
    DoneBytes = SaturatingAdd(DoneBytes, part.Size);
    // Progress is posted here only for a part whose Id is below the part count; the end of
    // NextPart sends the final progress.
    if (part.Id < Parts.Count()) PublishProgress(false);
    // A part that still does not check is fetched again, and the progress is rolled back to the
    // bytes before it.
    if (CheckAfterFetch) {
      ++RetryCount;
      RetryUpdateId = update.Id;
      DoneBytes = SizeBefore(PartIndex);
      retryTimer_.SetEnabled(true);
    } else {
      NextPart();
    }
  } catch (const std::exception&) {
    Fail();
  }
}

void TSocketDownloader::OnRetryTimer() {
  retryTimer_.SetEnabled(false);
  if (Stopped) return;
  // NextPart increments PartIndex first, so stepping it back makes the retry ask for the part that
  // PartIndex names now.
  --PartIndex;
  NextPart();
}

// ------------------------------------------------------------------- wait

void TSocketDownloader::StartWait() {
  // -1 leaves no part in progress. The tick count is reset only when the timer is not already
  // running, so a second StartWait does not extend the wait.
  PartIndex = -1;
  if (!waitFileTimer_.Enabled()) {
    WaitFileTicks = 0;
    waitFileTimer_.SetEnabled(true);
  }
}

void TSocketDownloader::OnWaitFileTimer() {
  waitFileTimer_.SetEnabled(false);
  if (Stopped) return;
  try {
    // The timer is rearmed while fewer than 6 ticks have passed, so the file is looked for six
    // times, one pause apart, before the update fails.
    ++WaitFileTicks;
    TUpdateItem& update = CurrentUpdate();
    const auto path = UpdateLocalPath(update);
    bool there = false;
    // A file found there counts only when IsOwnFileWithDigest holds for it with the update's
    // digest.
    if (path && platform::FileExists(*path)) there = IsOwnFileWithDigest(*path, update.Md5());
    if (there) {
      update.InPlace = true;
      AnyInPlace = true;
      NextUpdate();
    } else if (WaitFileTicks < 6) {
      waitFileTimer_.SetEnabled(true);
    } else {
      NoteFailure(MissingFileCause(update));
      AnyFailed = true;
      NextUpdate();
    }
  } catch (const std::exception&) {
    Fail();
  }
}

}  // namespace nxr::engine
