/*
 * Runs a whole update pass on the calling thread and blocks until it ends. Start loads the local
 * state, opens the trust chain, reads the manifest from each address and picks the new updates.
 * DownloadUpdates then fetches each update's parts list and parts, assembles the file and writes
 * the outcome to the state file. Every request takes its settings from FetchSettings, and signed
 * documents go through Walked, which hands each answer to Walk and keeps the body only when the
 * walk says to use it. Retries wait in Pause, whose timer runs on the owner loop and sets
 * WakeEvent, so that loop has to keep running while a pass waits.
 */
#include "agent/engine/pass/TXmlDownloader.h"

#include <ctime>
#include <exception>

#include "agent/engine/RegistrySettings.h"
#include "agent/engine/store/StateFiles.h"
#include "agent/engine/Common.h"
#include "agent/engine/base/SaturatingAdd.h"
#include "agent/engine/store/LocalNames.h"
#include "agent/engine/base/TMd5.h"
#include "agent/engine/base/TextUtil.h"
#include "agent/engine/site/UpdXml.h"
#include "agent/engine/WindowMessages.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"

namespace nxr::engine {

TXmlDownloader::TXmlDownloader(platform::NotifyHandle notifyWindow, platform::OwnerLoop& ownerLoop,
                               const TDownloadTiming& timing)
    : TDownloader(notifyWindow), Timing(timing), loop_(ownerLoop) {}

// Raising the stop flag makes a pass still under way wind down, its transfers included through
// Cancelled. Dropping alive_ makes any Pause task still queued on the loop do nothing. The pause
// timer is stopped only from the owner thread.
TXmlDownloader::~TXmlDownloader() {
  StopRequested = true;
  alive_.reset();
  if (loop_.IsOwnerThread()) loop_.StopTimer(pauseTimer_);
}

std::vector<std::string> TXmlDownloader::ManifestAddresses() const {
  return ManifestUrls.empty() ? UpdateManifestUrls() : ManifestUrls;
}

// Builds the settings of every request of the pass: always the system proxy, the stall timeout, a
// body limit of maxBytes with a deadline derived from it, and the trust CA file of Locations.
platform::HttpSettings TXmlDownloader::FetchSettings(std::uint64_t maxBytes) const {
  platform::HttpSettings settings;
  settings.SystemProxy = true;
  settings.StallTimeout = Timing.StallTimeout;
  settings.MaxBodyBytes = maxBytes;
  // A server that trickles its answer must not hold the pass for ever.
  settings.Timeout = Timing.TransferDeadline(maxBytes);
  // A cancel must not wait for a slow server.
  settings.Cancelled = [] { return StopRequested.load(); };
  settings.CaFile = Locations.TrustCaFile;
  return settings;
}

// Unsigned fetch, used by the probe. Any status outside 200..299 throws EXmlError naming the
// status or, when no status came (0), the client's error text.
std::string TXmlDownloader::LoadBody(const std::string& url, std::uint64_t maxBytes, bool probe) {
  const platform::HttpSettings settings = FetchSettings(maxBytes);
  platform::HttpResponse r = platform::HttpGet(url, settings);
  NoteResponse(r, url, platform::HttpRouteText(settings), probe);
  if (r.StatusCode < 200 || r.StatusCode > 299)
    throw EXmlError("cannot load " + url + (r.StatusCode ? " (status " + std::to_string(r.StatusCode) + ")"
                                                         : " (" + r.Error + ")"));
  return std::move(r.Body);
}

// The walk decides from the answer what comes next. The body is moved into body only on the Use
// turn; on any other turn body keeps what it held.
TWalkResult TXmlDownloader::Walked(const TWalkStep& step, std::string& body) {
  const platform::HttpSettings settings = FetchSettings(step.Limit);
  platform::HttpResponse r = platform::HttpGet(step.Url, settings);
  NoteResponse(r, step.Url, platform::HttpRouteText(settings));
  TWalkResult result = Walk.Take(step, TWalkAnswer::Of(r, r.StatusCode >= 200 && r.StatusCode <= 299));
  if (result.Turn == TWalkTurn::Use) body = std::move(r.Body);
  return result;
}

// Refused throws with the mismatch verdict named. Every other turn but Use, a failed transfer or a
// further step alike, throws a plain load error.
std::string TXmlDownloader::LoadDocument(const TWalkStep& step) {
  std::string body;
  switch (Walked(step, body).Turn) {
    case TWalkTurn::Use:
      return body;
    case TWalkTurn::Refused:
      throw EXmlError(step.What() + " refused: " + TrustVerdictName(TTrustVerdict::Mismatch));
    default:
      throw EXmlError("cannot load " + step.Url);
  }
}

// Each step before the manifest (the signature, then the roots it asks for) has to come back as
// Fetch with the next step. Failed and every other turn throw, so the manifest is never requested
// after a refused signature.
std::string TXmlDownloader::LoadSignedManifest(const std::string& url) {
  TWalkStep step = Walk.Begin(url);
  while (step.Purpose != TWalkPurpose::Manifest) {
    std::string unused;
    TWalkResult r = Walked(step, unused);
    if (!r.ClockNote.empty()) LogLine(r.ClockNote);
    // What was accepted is stored before anything it vouches for is used.
    if (r.StoreTrust && !SaveTrust()) throw EXmlError("the trust state cannot be written");
    if (r.Turn == TWalkTurn::Failed) throw EXmlError("cannot load the signature of " + url);
    if (r.Turn != TWalkTurn::Fetch) throw EXmlError("signature of " + url + " refused");
    step = std::move(r.Next);
  }
  return LoadDocument(step);
}

// The state written is the walk's refusal code, or kStateError when it gives none.
void TXmlDownloader::EndRefusedPass() {
  ResultMessage = WM_UPD_FAILED;
  PostToWindow(NotifyWindow, WM_UPD_ERROR_ICON);
  WriteState(RefusalState().value_or(kStateError));
  EndTrust();
}

// The whole pass runs before Start returns. Busy is set first so that a second Start during the
// pass returns at once. Busy is cleared again below whatever path was taken, an exception
// included.
void TXmlDownloader::Start() {
  if (Busy) return;
  Busy = true;
  ResultMessage = WM_UPD_IDLE;
  PostToWindow(NotifyWindow, WM_UPD_STARTED);
  bool began = false;  // past the local state: the pass ends with a record
  try {
    // Without a parts folder, a state file or a readable database state, nothing is fetched and no
    // state is written here; only the result message follows.
    if (Locations.PartsFolder.empty() || Locations.DbStateFile.empty() || !LoadDbState()) {
      Busy = false;
    } else {
      // Clears what a previous pass left behind: the stop flag, the in-place mark, the remembered
      // parts and leftover temporary files.
      StopRequested = false;
      InPlaceSeen = false;
      ForgetStoredParts();
      RemoveLeftoverTempFiles();
      began = true;
      if (!BeginTrust(static_cast<std::int64_t>(std::time(nullptr)))) {
        EndRefusedPass();
        Busy = false;
      } else if (!LoadManifest(false)) {
        if (RefusalState() && !StopRequested) EndRefusedPass();
        Busy = false;
      } else if (SelectNewUpdates() <= 0) {
        ResultMessage = WM_UPD_ALL_LOADED;
        WriteState(kStateNothing);
        EndTrust();
        Busy = false;
      } else {
        DownloadUpdates();
      }
    }
  } catch (const std::exception&) {
    // The pass reports through its result message; what failed is in the state file.
    Busy = false;
  }
  Busy = false;
  if (StopRequested) {
    ResultMessage = WM_UPD_CANCELLED;
    // Ended by the program's stop rather than by Stop(): recorded all the same.
    if (began && !PassRecorded) WriteState(kStateCancelled);
  }
  PostToWindow(NotifyWindow, ResultMessage);
}

// Marks the pass cancelled and records it. It does not raise StopRequested, so transfers and
// pauses under way are not cut short by it.
void TXmlDownloader::Stop() {
  Busy = false;
  ResultMessage = WM_UPD_CANCELLED;
  WriteState(kStateCancelled);
}

// The certificate refusal is cleared first, so that only this probe's refusal remains.
// LoadManifest writes no state for a probe.
bool TXmlDownloader::ManifestReachable() {
  CertificateRefusal.clear();
  return LoadManifest(true);
}

// In a pass every address is read in turn, each through its own signed walk, and a failure at one
// moves on to the next. i != 0 tells ReadManifest the address is not the first in the list. A
// probe stops at the first address whose answer parses.
bool TXmlDownloader::LoadManifest(bool probeOnly) {
  bool loaded = false;
  const std::vector<std::string> urls = ManifestAddresses();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    try {
      pugi::xml_document doc;
      if (probeOnly) {
        // Whether the server answers; the chain checks the manifest of a pass.
        ParseXml(doc, LoadBody(urls[i], kMaxListDocumentBytes, true), kMaxListDocumentBytes);
        loaded = true;
        break;
      }
      ParseXml(doc, LoadSignedManifest(urls[i]), kMaxListDocumentBytes);
      loaded = true;
      ReadManifest(doc, i != 0);
    } catch (const std::exception&) {
      // The next address is taken; what was read so far stays.
    }
  }
  // No address worked: no connection is reported, unless the chain refused, which Start reports
  // itself.
  if (!loaded && !probeOnly && !RefusalState()) {
    ResultMessage = WM_UPD_NO_CONNECTION;
    PostToWindow(NotifyWindow, WM_UPD_ERROR_ICON);
    // A fixed downloader's pass that reaches no server says so in the
    // record too, as the probes do, so that no older outcome stays there.
    if (!StopRequested) WriteState(kStateNoServer);
  }
  return loaded;
}

// Called after every part, whether it was skipped or fetched, so the snapshot, the message and the
// progress state are refreshed each time.
void TXmlDownloader::PublishProgress() {
  DownloadProgress.Store({CurrentUpdateId, TotalBytes, DoneBytes});
  PostToWindow(NotifyWindow, WM_UPD_PROGRESS);
  WriteState(kStateProgress);
}

// Takes each update in turn. A failure in one update marks the pass failed, but the next update is
// still tried; only a stop breaks out. An exception that escapes the per-update steps ends the
// pass with kStateError.
void TXmlDownloader::DownloadUpdates() {
  bool failed = false;
  TSpecObjectList<TUpdatePart> parts(true);
  try {
    for (TUpdateItem* update : Updates) {
      if (StopRequested) break;
      ListRetryCount = RetryCount = 0;
      CurrentUpdateId = update->Id;
      const auto name = LocalNameFromUrl(update->FileUrl);
      const auto localPath = UpdateLocalPath(*update);
      const auto listPath = PartsListPath(*update);
      if (IsUpdateInPlace(*update)) {
        update->InPlace = true;
        InPlaceSeen = true;
        continue;
      }
      if (!name || !localPath || !listPath) {
        // A name that would leave its folder: nothing is fetched or written for it.
        NoteFailure(RefusedNameCause(*update));
        failed = true;
        continue;
      }
      // The old assembled file and its checksum are removed before any fetch, so that a copy left
      // from before cannot stand for the new file.
      platform::RemoveFile(*localPath);
      platform::RemoveFile(UpdateChecksumPathOf(*localPath));

      pugi::xml_document list;
      bool listLoaded = false;
      do {
        try {
          ParseXml(list, LoadDocument(Walk.ListStep(update->Id, update->PartsUrl, update->ListBinding)),
                   kMaxListDocumentBytes);
          listLoaded = true;
        } catch (const EXmlError&) {
          ++ListRetryCount;
          Pause();
        }
      } while (!listLoaded && !StopRequested && ListRetryCount < 3);
      if (StopRequested) break;
      if (!listLoaded) {
        NoteFailure("update " + std::to_string(update->Id) + ": its parts list " + update->PartsUrl +
                    " was not had whole in " + std::to_string(ListRetryCount) + " attempts");
        failed = true;
        continue;
      }

      parts.Clear();
      ReadPartsList(list, parts, update);
      NoteParts(*update, parts);
      TotalBytes = update->TotalSize;
      RetryCount = 0;

      // The first round fetches every part not already present. Each further round restarts at the
      // first bad part and forces it to be fetched again, for at most three further rounds.
      FetchParts(parts, -1, false);
      int bad = FindFirstBadPart(parts);
      while (bad != -1) {
        ++RetryCount;
        if (!StopRequested) Pause();
        FetchParts(parts, bad, true);
        if (StopRequested || RetryCount >= 3) break;
        bad = FindFirstBadPart(parts);
      }

      if (bad == -1) {
        if (AssembleUpdate(*name, update->Md5(), parts, update->UpdVer, update->FileBinding)) {
          update->InPlace = true;
          InPlaceSeen = true;
        } else if (!WaitForUpdateFile(*name, update->Md5())) {
          NoteFailure(MissingFileCause(*update));
          failed = true;
        } else {
          // The file appeared by other means; it counts as in place.
          update->InPlace = true;
          InPlaceSeen = true;
        }
      } else {
        NoteFailure("update " + std::to_string(update->Id) + ": its parts did not all match their checksums in " +
                    std::to_string(RetryCount + 1) + " rounds");
        failed = true;
      }
      if (StopRequested) break;
      // Reached after assembly, after the wait for the file and after parts that never matched, so
      // the parts list is stored in canonical form whatever the update's outcome.
      WriteTextFile(*listPath, WriteCanonical(list));
      RemoveFinishedParts();
    }
    if (!StopRequested) {
      bool errorIcon = false;
      const TPassOutcome outcome = UpdatesOutcome(InPlaceSeen, failed, errorIcon);
      if (errorIcon) PostToWindow(NotifyWindow, WM_UPD_ERROR_ICON);
      if (outcome.Message != WM_UPD_IDLE) ResultMessage = outcome.Message;
      WriteState(outcome.StateCode);
      RemoveFinishedParts();
    }
    EndTrust();
  } catch (const std::exception&) {
    WriteState(kStateError);
    EndTrust();
  }
  // WM_UPD_READY and the upgrade command follow only a pass that was not stopped, and they follow
  // an error as well. Start then posts the result message.
  Busy = false;
  if (!StopRequested) {
    PostToWindow(NotifyWindow, WM_UPD_READY);
    WriteUpgradeCommand(Locations.UpgradeCommandFile, kUpgradeCommandWord, kUpgradeCommandPassOver);
  }
}

// Returns false when a stop, an exception, an unusable local path or a failed verification ends
// the round early, and true when it passes the last part. Parts before restartAt are counted into
// DoneBytes unchecked: sizes 100, 200, 50 with restartAt 3 give DoneBytes 300, and the round
// starts at position 3.
bool TXmlDownloader::FetchParts(TSpecObjectList<TUpdatePart>& parts, int restartAt,
                                bool checkRestart) {
  if (parts.Count() == 0) return false;
  try {
    int start = 1;
    DoneBytes = 0;
    if (restartAt != -1) {
      for (int k = 1; k < restartAt && k <= parts.Count(); ++k)
        DoneBytes = SaturatingAdd(DoneBytes, parts.Items(k - 1)->Size);
      start = restartAt;
    }
    // verify marks a part that has to prove itself: the restart part, or one whose digest differs.
    // It is cleared when StorePart reports the new body checked; if it is still set at the next
    // position, the round stops there so that the caller finds the bad part again.
    bool verify = false;
    for (int pos = start; pos <= parts.Count(); ++pos) {
      if (verify) return false;
      if (StopRequested) return false;
      const TUpdatePart& part = *parts.Items(pos - 1);
      bool skip = false;
      if (checkRestart && pos == restartAt) {
        verify = true;
      } else {
        // Present parts are skipped but still counted. Missing parts and parts whose checksum text
        // differs are fetched without verification being required.
        switch (CheckPart(part)) {
          case TPartCheck::Present:
            skip = true;
            break;
          case TPartCheck::DigestDiffers:
            verify = true;
            break;
          case TPartCheck::Missing:
          case TPartCheck::ChecksumTextDiffers:
            break;
        }
      }
      if (!skip) {
        const auto path = PartLocalPath(part);
        const auto checksum = PartChecksumPath(part);
        if (!path || !checksum) return false;
        std::string body =
            LoadDocument(Walk.PartStep(CurrentUpdateId, part.Id, part.FileUrl, part.DocBinding, part.Size));
        if (StopRequested) return false;
        const bool checked = StorePart(part, *path, *checksum, body, Trust.Active());
        if (verify && checked) verify = false;
      }
      DoneBytes = SaturatingAdd(DoneBytes, part.Size);
      PublishProgress();
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The file counts only when it exists and IsOwnFileWithDigest accepts it for md5. It is looked for
// after each pause, so the wait lasts at most six times Timing.Pause.
bool TXmlDownloader::WaitForUpdateFile(const std::string& name, const std::string& md5) {
  const auto path = PathInFolder(Locations.UpgradesFolder, name);
  if (!path) return false;
  for (int look = 0; look < 6 && !StopRequested; ++look) {
    Pause();
    if (platform::FileExists(*path) && IsOwnFileWithDigest(*path, md5)) return true;
  }
  return false;
}

// Blocks the calling thread for Timing.Pause: the timer is armed on the owner loop, and its tick
// sets WakeEvent. A timer still pending is stopped first, so that only one tick comes. The token
// makes a task that runs after destruction do nothing.
void TXmlDownloader::Pause() {
  // Reset before the timer is armed, so that its tick can never come first
  // and be wiped out.
  WakeEvent.Reset();
  std::weak_ptr<int> token = alive_;
  const auto interval = Timing.Pause;
  loop_.Post([this, token, interval] {
    if (token.expired()) return;
    loop_.StopTimer(pauseTimer_);
    pauseTimer_ = loop_.StartTimer(interval, [this] {
      loop_.StopTimer(pauseTimer_);
      pauseTimer_ = 0;
      WakeEvent.Set();
    });
  });
  // A cancel whose signal came before the reset above would otherwise be
  // lost and cost the whole pause.
  if (StopRequested) return;
  WakeEvent.Wait();
}

}  // namespace nxr::engine
