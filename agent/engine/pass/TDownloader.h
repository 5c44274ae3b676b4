#pragma once
// Base of the two downloaders: the lists of a pass, the counters of the
// update in hand, the walk through the site with its trust chain (Walk,
// TSiteWalk.h), the files of the pass (Store, store/TPartStore.h: checking,
// storing and assembling parts, removing finished ones), and what both
// share around them (reading the local state and the manifest, choosing new
// updates, the pass's state record and cause).
//
// Threads: a downloader is used by one thread at a time (the worker's); it
// reads StopRequested, which other threads set, before each step.
//
// Files: nothing is written or deleted outside Locations.UpgradesFolder and
// Locations.PartsFolder; a local name that is refused (see LocalNames.h)
// fails its update or part.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "agent/engine/TDbStateItem.h"
#include "agent/engine/TLocationInfo.h"
#include "agent/engine/base/TSpecObjectList.h"
#include "agent/engine/pass/TSiteWalk.h"
#include "agent/engine/store/TPartStore.h"
#include "agent/engine/trust/TTrustChain.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"
#include "agent/engine/TUpdateItem.h"
#include "agent/engine/TUpdatePart.h"
#include "platform/NotifyTarget.h"

namespace nxr::engine {

// Message and download state code that end a pass.
struct TPassOutcome {
  std::uint32_t Message;
  std::int32_t StateCode;
};

// The part check (TPartCheck) and what stores the files of a pass are in
// store/TPartStore.h; the operations below keep their names and hand over to it.

class TDownloader {
 public:
  explicit TDownloader(platform::NotifyHandle notifyWindow);
  virtual ~TDownloader();
  TDownloader(const TDownloader&) = delete;
  TDownloader& operator=(const TDownloader&) = delete;

  // Deletes the parts of the updates in place (Store.RemoveFinishedParts).
  virtual void RemoveFinishedParts();
  // Notes the parts of the update's list just read, for RemoveFinishedParts.
  void NoteParts(const TUpdateItem& update, const TSpecObjectList<TUpdatePart>& parts);
  // Runs a pass (the subclasses').
  virtual void Start() {}
  // Cancels a pass (the subclasses').
  virtual void Stop() {}

  // Reads DbStateFile into DbState. False when the file is missing,
  // unreadable, malformed, lacks root/updateInfo, holds a value that does not
  // convert, or has no rows; DbState is then left as it was.
  bool LoadDbState();
  // Reads the updates of a manifest document into Updates (cleared first
  // unless append) by the rules of site/SiteFormat.h (ReadManifestEntries).
  // Entries whose state is not 0 are skipped unless IgnoreState. A value
  // that does not convert throws EConvertError, with the updates before it
  // kept. A document without root/Updates changes nothing.
  void ReadManifest(const pugi::xml_document& document, bool append);
  // Parses a manifest held in memory (encoding from its content) and reads
  // it as above. Malformed XML, or more than kMaxListDocumentBytes, throws
  // EXmlError.
  void ReadManifestStream(std::string_view bytes, bool append);
  // Drops from Updates what is installed or has no parts list; returns the
  // number left (their order unchanged). Sorts DbState by Id.
  int SelectNewUpdates();
  // Binary search over DbState sorted by Id: the index of the id (found) or
  // of the place it would take.
  int FindStateIndex(std::int32_t id, bool& found) const;
  // Position (from 1, in the list's current order) of the first part that
  // fails the part-present test; -1 when all pass or the list is empty.
  int FindFirstBadPart(const TSpecObjectList<TUpdatePart>& parts) const;
  // Builds UpgradesFolder + name from the stored part documents
  // (Store.AssembleUpdate); with the trust chain active the file must have
  // the size and hash that fileBinding (the update's FileBinding) gives.
  bool AssembleUpdate(const std::string& name, const std::string& md5,
                      TSpecObjectList<TUpdatePart>& parts, std::int32_t updver,
                      const std::optional<TBinding>& fileBinding = std::nullopt);

  // The whole file; empty when missing or unreadable.
  std::string ReadTextFile(const std::string& path) const;
  // Creates or replaces the file with exactly these bytes (RewriteSmallFile of
  // StateFiles.h: not forced to the disk, overwritten in place when a reader
  // keeps it from being replaced). Throws platform::FileError on failure.
  void WriteTextFile(const std::string& path, std::string_view text) const;
  // Stores a fetched part document (Store.StorePart). vouched: the trust
  // chain has checked the body against its signed binding.
  bool StorePart(const TUpdatePart& part, const std::string& path, const std::string& checksumPath,
                 std::string_view body, bool vouched = false);
  // Every part counts as unchecked again: called at the start of a pass.
  void ForgetStoredParts();
  // Removes the temporary files of interrupted writes from UpgradesFolder and
  // PartsFolder (RemoveLeftoverTempFiles of StateFiles.h). Both downloaders call
  // it at the start of a pass, before anything is written. Assembly files
  // (".tmp") are not touched: they stay until the next assembly attempt.
  void RemoveLeftoverTempFiles() const;

  // Reads the parts of a parts-list document (root/update/*, by the rules of
  // site/SiteFormat.h: ReadPartsListEntries) into parts,
  // adding each size to *sizesTo when given. False when the document has no
  // root or no update element in it (nothing is read; the update then has no
  // parts and fails). A value that does not convert throws EConvertError,
  // with the parts before it kept.
  static bool ReadPartsList(const pugi::xml_document& document, TSpecObjectList<TUpdatePart>& parts,
                            TUpdateItem* sizesTo);

  // Paths of an update and a part; nullopt when the local name is refused.
  std::optional<std::string> UpdateLocalPath(const TUpdateItem& update) const;
  std::optional<std::string> PartLocalPath(const TUpdatePart& part) const;
  std::optional<std::string> PartChecksumPath(const TUpdatePart& part) const;
  std::optional<std::string> PartsListPath(const TUpdateItem& update) const;
  // The in-place test (Store.IsUpdateInPlace), by the signed size and hash
  // when the trust chain is active.
  bool IsUpdateInPlace(const TUpdateItem& update) const;
  // The look for an assembled file that the downloaders make while they wait
  // for one: a regular file of this account's (or, on Windows, the system's
  // or the administrators') that nobody else may write, whose digest is md5.
  // Never throws.
  bool IsOwnFileWithDigest(const std::string& path, const std::string& md5) const;
  // The part check (see TPartCheck). The one rule both downloaders use to
  // decide whether a stored part must be fetched.
  TPartCheck CheckPart(const TUpdatePart& part) const;
  // The part-present test: CheckPart(part) == TPartCheck::Present.
  bool IsPartPresent(const TUpdatePart& part) const;

  // Starts the trust chain for a pass from Locations.TrustKeys and
  // Locations.TrustStateFile, at now. Without keys it is inactive, and the
  // log says once that the site goes unchecked. False, with the refusal
  // kept in Trust, when keys are configured but cannot be read, or the
  // trust state cannot be kept: the pass must not go on unchecked.
  bool BeginTrust(std::int64_t now);
  // Stores what the chain accepted (a root, a newer signature) at once,
  // forced to the disk: called as soon as a signature document is dealt
  // with, before anything it vouches for is used. False, with the refusal
  // kept in Trust, when it cannot be written: the pass must stop.
  bool SaveTrust();
  // After a pass: stores what is not stored yet, and logs the pass's refusal.
  void EndTrust();

  // Notes the response to a request of the pass (or of a probe) for `url`,
  // sent the way the response's Route says, else `route`
  // (platform::HttpRouteText of the request's settings): a failure is logged
  // with the address, the route and its exact cause, and the first one
  // becomes the pass's cause; a refused certificate is kept apart
  // (CertificateRefusal). `probe`: the line is logged whatever the answer.
  void NoteResponse(const platform::HttpResponse& r, const std::string& url, const std::string& route,
                    bool probe = false);
  // A failure that came without a response (a watchdog, a refused name):
  // logged, and the pass's cause when it has none yet.
  void NoteFailure(const std::string& cause);
  // The causes of an update refused for its file's name, and of one whose
  // assembled file did not come out whole.
  static std::string RefusedNameCause(const TUpdateItem& update);
  static std::string MissingFileCause(const TUpdateItem& update);
  // The download state record with this pass's update and bytes; for a
  // final state also the pass record beside it (TPassRecord.h) with the
  // pass's cause and its updates in place and missing.
  void WriteState(std::int32_t state);
  // The state code of what the pass refused, the chain's refusal first,
  // then a refused certificate (kStateCertificate); nullopt when neither.
  std::optional<std::int32_t> RefusalState() const;
  // After the probes that choose a downloader found no server: when one of
  // them met a refused certificate, the pass ends as a pass that met it does
  // (its state, the error icon, a log line) and this is true.
  bool EndProbesOnCertificate();

  // The table that ends a pass, on "some update in place" and "some failed".
  static TPassOutcome PassOutcome(bool anyInPlace, bool anyFailed);
  // How a pass that went through its updates ends: PassOutcome, except that
  // when some failed, what the chain or a certificate check refused
  // (RefusalState) is the pass's state, and an error (errorIcon is set).
  TPassOutcome UpdatesOutcome(bool anyInPlace, bool anyFailed, bool& errorIcon) const;

  // Why the pass (or the probes) failed, in a line: the chain's refusal with
  // its reason, a refused certificate, else the first failed request; empty
  // when nothing failed. Read on the pass's own thread.
  std::string PassCause() const;

  platform::NotifyHandle NotifyWindow;
  TSpecObjectList<TDbStateItem> DbState{true};
  TSpecObjectList<TUpdateItem> Updates{true};
  std::int32_t CurrentUpdateId = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t DoneBytes = 0;
  bool AnyInPlace = false;
  TLocationInfo Locations;
  // The files of the pass's updates (TPartStore.h), in Locations' folders.
  TPartStore Store{Locations};
  std::int32_t RetryCount = 0;
  std::int32_t ListRetryCount = 0;
  bool IgnoreState = false;
  // The walk through the site (TSiteWalk.h) and the signed chain it owns
  // (inactive without keys), which BeginTrust sets up for each pass.
  TSiteWalk Walk;
  TTrustChain& Trust = Walk.Trust;
  // The first certificate refusal of the pass; empty when none.
  std::string CertificateRefusal;
  // The first failed request of the pass or the probes; empty when none.
  std::string FailureCause;
  // A final state of the pass has been written (WriteState); cleared as a
  // pass begins (BeginTrust). A pass that ends by the program's stop without
  // one records itself as cancelled, so that no "in progress" stays behind.
  std::atomic<bool> PassRecorded{false};

};

}  // namespace nxr::engine
