#pragma once
// The XML downloader: fetches the manifest, the parts lists and the part
// documents with blocking GETs (the system's proxy configuration, never the
// agent's own proxy or bandwidth limit) and runs a whole pass inside Start.
// What it fetches, up to how many bytes, and what the trust chain makes of
// it is the walk's (TDownloader::Walk, TSiteWalk.h); the attempts, pauses
// and waits are this class's own.
//
// Threads. Start, Stop, ManifestReachable and the whole pass run on the
// calling (worker) thread. PauseTimer belongs to the owner loop given to the
// constructor, which must keep running on its own thread while a pass
// pauses: a pause ends when that timer ticks, or at once when another thread
// sets StopRequested and signals WakeEvent. Those two are the only channels
// into a running pass. Construct and destroy the downloader on the owner
// thread.
//
// Messages go to NotifyWindow (posted): WM_UPD_STARTED first; WM_UPD_PROGRESS
// after each part; then, unless cancelled, WM_UPD_READY; last the result
// message (ResultMessage). A cancelled pass ends with WM_UPD_CANCELLED;
// state 3 is written when the worker calls Stop.
//
// Every fetch has a whole-request deadline and a body limit: the manifest and
// the parts lists kMaxListDocumentBytes, a part the limit its listed size
// allows (TDownloadTiming::PartBodyLimit); the deadline follows from the
// limit (TDownloadTiming::TransferDeadline). A fetch that misses it fails like
// any other.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/pass/TDownloadTiming.h"
#include "agent/engine/pass/TDownloader.h"
#include "platform/HttpClient.h"
#include "platform/OwnerLoop.h"

namespace nxr::engine {

class TXmlDownloader : public TDownloader {
 public:
  TXmlDownloader(platform::NotifyHandle notifyWindow, platform::OwnerLoop& ownerLoop,
                 const TDownloadTiming& timing = {});
  // Sets StopRequested, so that a pass still running ends at its next test.
  ~TXmlDownloader() override;

  // Runs a whole pass and returns when it is over.
  void Start() override;
  // Busy false, ResultMessage WM_UPD_CANCELLED, state 3 written. Posts nothing.
  void Stop() override;
  // Whether the manifest can be fetched (and parsed). Posts nothing.
  bool ManifestReachable();

  bool LoadManifest(bool probeOnly);
  void DownloadUpdates();
  // Positions count from 1; restartAt -1 starts at the first part.
  bool FetchParts(TSpecObjectList<TUpdatePart>& parts, int restartAt, bool checkRestart);
  bool WaitForUpdateFile(const std::string& name, const std::string& md5);
  // Waits for PauseTimer, or until StopRequested with WakeEvent.
  void Pause();

  bool InPlaceSeen = false;
  // A pass is running; may be read from any thread.
  std::atomic<bool> Busy{false};
  std::uint32_t ResultMessage = 0;

  // Manifest addresses; empty: UpdateManifestUrls() (the registry's server).
  std::vector<std::string> ManifestUrls;
  TDownloadTiming Timing;

 private:
  // The body of a successful GET of url; throws EXmlError otherwise.
  // `probe`: the answer is logged whatever it is (TDownloader::NoteResponse).
  std::string LoadBody(const std::string& url, std::uint64_t maxBytes, bool probe = false);
  platform::HttpSettings FetchSettings(std::uint64_t maxBytes) const;
  // Fetches a step of the walk (TSiteWalk.h) and hands what came to it; the
  // body of a document the walk vouches for goes to body.
  TWalkResult Walked(const TWalkStep& step, std::string& body);
  // A document step: its body when the walk vouches for it; throws EXmlError
  // when the fetch fails or the chain refuses it (the refusal kept in Trust).
  std::string LoadDocument(const TWalkStep& step);
  // Walks the signature document, the roots it asks for and the manifest of
  // one address (the chain inactive: the manifest only). Throws EXmlError.
  std::string LoadSignedManifest(const std::string& url);
  // Ends a pass that the chain refused before any update: state, messages.
  void EndRefusedPass();
  std::vector<std::string> ManifestAddresses() const;
  void PublishProgress();

  platform::OwnerLoop& loop_;
  // Owner thread only.
  platform::OwnerLoop::TimerId pauseTimer_ = 0;
  // Expires with the downloader, so that work posted to the loop and not yet
  // run leaves it alone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace nxr::engine
