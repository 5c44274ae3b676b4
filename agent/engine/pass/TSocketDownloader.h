#pragma once
// The HTTP downloader: a pass is a chain of request completions and timer
// ticks on the owner loop. Start issues the manifest request and returns;
// every later step is taken by a completion handler or a timer tick. Parts
// already stored that pass the part check are not fetched again. What each
// request fetches, up to how many bytes, and what the trust chain makes of
// the answer is the walk's (TDownloader::Walk, TSiteWalk.h); the timers,
// retries, waits and the bandwidth are this class's own.
//
// Threads. The downloader belongs to the owner loop given to the
// constructor: its three HTTP clients and five timers live there, and every
// handler runs there, one at a time. Construct and destroy it on the owner
// thread. Start and Abort may be called from any thread: off the owner
// thread they are handed over to the loop (posted) and return at once, so
// they never run beside a handler. CanConnect runs on the calling thread
// with a client of its own. Busy may be read from any thread; everything else
// is the owner thread's, but for the settings: the worker (one thread) sets
// ProxyParams, BandwidthLimit, Locations and IgnoreState between passes,
// while Busy is false. Start sets Busy on the calling thread before it hands
// the pass to the loop, and a pass clears it as its very last step, so the
// loop reads the settings only while Busy is set. An Abort takes the path it
// reports to from the calling thread.
//
// Every request has a whole-request deadline and a body limit: the manifest
// and the parts lists kMaxListDocumentBytes, a part the limit its listed
// size allows (TDownloadTiming::PartBodyLimit); the deadline follows from the
// limit (TDownloadTiming::TransferDeadline). A request that misses it fails
// like any request without a status.
//
// Messages go to NotifyWindow: posted, except the progress that the steps
// name as sent (delivered synchronously from the owner thread).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/pass/TDownloadTiming.h"
#include "agent/engine/pass/TDownloader.h"
#include "agent/engine/pass/TLoopTimer.h"
#include "agent/engine/pass/TProxyParams.h"
#include "platform/HttpClient.h"
#include "platform/OwnerLoop.h"
#include "platform/common/BandwidthLimiter.h"

namespace nxr::engine {

// The agent string and the bandwidth range of the agent's requests.
inline constexpr const char* kHttpAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";
inline constexpr std::int32_t kMinBandwidthLimit = 32768;
inline constexpr std::int32_t kMaxBandwidthLimit = 2560000;

class TSocketDownloader : public TDownloader {
 public:
  TSocketDownloader(platform::NotifyHandle notifyWindow, platform::OwnerLoop& ownerLoop,
                    const TDownloadTiming& timing = {});
  ~TSocketDownloader() override;

  // Begins a pass; returns at once. Busy is true when it returns; a Start
  // while Busy does nothing.
  void Start() override;
  // Cancels the pass; with report, WM_UPD_CANCELLED is posted and state 3
  // written (also while idle; not again until the next Start).
  void Abort(bool report);
  // Whether a manifest address answers with success within
  // Timing.ConnectTimeout, through the configured connection settings.
  // Blocking, on the calling thread.
  bool CanConnect();

  // The proxy and bandwidth settings a request goes out with: the configured
  // proxy (or the system proxy in its place when the configured one is
  // blank), else the system proxy, else none; the limit clamped to
  // kMinBandwidthLimit..kMaxBandwidthLimit, 0 = none.
  static platform::HttpSettings ConnectionSettings(const TProxyParams& proxy,
                                                   std::int32_t bandwidthLimit);
  // Configures a client of this downloader for its next request, with the
  // deadline that a body of up to maxBodyBytes is given.
  void ApplyConnectionSettings(platform::HttpClient& client, std::uint64_t maxBodyBytes) const;

  bool IsBusy() const { return Busy.load(); }

  TProxyParams ProxyParams;
  std::int32_t BandwidthLimit = 0;
  std::atomic<bool> Busy{false};
  // Manifest addresses; empty: UpdateManifestUrls() (the registry's server).
  std::vector<std::string> ManifestUrls;
  TDownloadTiming Timing;

  using TDownloader::ReadPartsList;

 private:
  // State of the pass (owner thread); positions count from 1, -1 = none.
  std::int32_t UpdateIndex = -1;
  std::int32_t PartIndex = -1;
  bool Stopped = false;
  std::int32_t ManifestIndex = 0;
  bool AnyFailed = false;
  bool CheckAfterFetch = false;
  std::int32_t RetryUpdateId = 0;
  bool ForceFetch = false;
  std::int32_t WaitFileTicks = 0;
  std::string PartPath;
  std::string PartMd5Path;
  std::string UpdateFileName;
  TSpecObjectList<TUpdatePart> Parts{true};

  // Reads a received parts list into Parts (sizes into the update's
  // TotalSize) and stores it at the update's parts-list path. False for an
  // empty or malformed buffer, one without root/update, and on any error.
  bool ReadPartsList(const std::string& buffer);
  void DoStart();
  void DoAbort(bool report, const std::string& stateFile);
  // Stops the timers and the requests of the pass.
  void StopTransfers();
  // Ends the pass: Busy false, the last thing the pass does.
  void EndPass();
  void Fail();
  void RequestManifest();
  // Requests the walk's step in hand for the manifest address (addressStep_):
  // with the trust chain active the signature document first, then the
  // roots it asks for, then the manifest (TSiteWalk.h).
  void RequestAddressStep();
  void OnSignatureDone(platform::HttpResponse&& r);
  // A root document that the signature's root version asked for.
  void OnRootDone(platform::HttpResponse&& r);
  // Goes on after the walk's result for the signature: the next root, the
  // manifest, or the refused pass's end.
  void SignatureStepDone(TWalkResult&& w);
  void OnManifestDone(platform::HttpResponse&& r);
  // Ends a pass that the chain refused before any update: state, messages.
  void EndRefusedPass();
  // Hands a response to the walk (a status of 200 is what came).
  TWalkResult TakeStep(const TWalkStep& step, const platform::HttpResponse& r);
  // How this downloader's requests go, for the log (platform::HttpRouteText).
  std::string Route() const;
  void OnManifestTimeout();
  void OnManifestRetryTimer();
  void BeginUpdates();
  void NextUpdate();
  void RequestPartsList();
  void OnPartsListDone(platform::HttpResponse&& r);
  void OnPartsListRetryTimer();
  void BeginParts();
  void NextPart();
  // False when the part is present and the caller goes on with the next.
  bool RequestPart();
  void OnPartDone(platform::HttpResponse&& r);
  void OnRetryTimer();
  void StartWait();
  void OnWaitFileTimer();
  void PublishProgress(bool sent);
  TUpdateItem& CurrentUpdate() const;
  std::int64_t SizeBefore(int position) const;
  std::vector<std::string> ManifestAddresses() const;

  platform::OwnerLoop& loop_;
  // One bandwidth limit over all three clients: the pass's requests together
  // keep to it, not each request on its own.
  std::shared_ptr<platform::BandwidthLimiter> limiter_;
  platform::HttpClient manifestClient_;
  platform::HttpClient partClient_;
  platform::HttpClient partsListClient_;
  TLoopTimer retryTimer_;
  TLoopTimer manifestTimer_;
  TLoopTimer partsListTimer_;
  TLoopTimer waitFileTimer_;
  // Paces the manifest re-requests after answers without a status.
  TLoopTimer manifestRetryTimer_;
  int manifestRetries_ = 0;
  // The signature of the manifest address in hand was accepted.
  bool signatureAccepted_ = false;
  // The walk's steps in hand: the manifest address's (signature, root,
  // manifest), the parts list's and the part's.
  TWalkStep addressStep_;
  TWalkStep listStep_;
  TWalkStep partStep_;
  // A pass is under way on the loop (Busy may already be set by a Start the
  // loop has not taken up yet).
  bool running_ = false;
  std::vector<std::string> manifestUrls_;  // fixed for the pass at Start
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace nxr::engine
