#pragma once
// Base of the two downloaders: the lists of a pass, the counters of the
// update in hand, and the operations on the documents and files that both
// share (reading the local state and the manifest, choosing new updates,
// checking parts and assembled files by their MD5 digests, assembling an
// update, tidying the parts folder).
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

// What the part check finds for a stored part. Both downloaders decide from
// it whether to fetch a part and whether to check it again after the fetch:
//   Missing              the part file or its checksum file is not there, or
//                        the part's local name is refused; fetch it.
//   ChecksumTextDiffers  both files are there, but the checksum file's trimmed
//                        text is not the part's Md5 (the list has changed);
//                        fetch it.
//   DigestDiffers        the checksum text equals the part's Md5 but the part
//                        file's digest does not (damaged or changed file);
//                        fetch it and check the stored file again.
//   Present              checksum text and digest both equal the part's Md5;
//                        the part is in place, nothing to fetch.
// Digests and checksum texts are compared without regard to case.
enum class TPartCheck { Missing, ChecksumTextDiffers, DigestDiffers, Present };

class TDownloader {
 public:
  explicit TDownloader(platform::NotifyHandle notifyWindow);
  virtual ~TDownloader();
  TDownloader(const TDownloader&) = delete;
  TDownloader& operator=(const TDownloader&) = delete;

  // Deletes the stored parts, their checksum files and the parts lists of
  // every update that is in place, by the names this downloader noted when it
  // read the update's parts list (NoteParts); a list on the disk is never
  // read again for names to delete, so what someone else wrote there decides
  // nothing. An update whose list was not read by this downloader keeps its
  // files. Stops when StopRequested is set.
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
  // Builds UpgradesFolder + name from the stored part documents (the list is
  // left in the assembly order of site/SiteFormat.h: by Id, equal ids in the
  // list's order). updver 2 or more: each part's text is a base64 text of
  // its own; below 2: the texts of all parts form one base64 text. The file
  // is assembled as name + ".tmp" and appears under its name only when its
  // digest equals md5; the checksum file is written after that. With updver
  // 2 or more an existing file of that name makes it fail; below 2 the file
  // is replaced. False on any failure, on a refused name and on StopRequested.
  // The assembly file (name + ".tmp") is created afresh and exclusively,
  // after whatever was at its name is removed: it is never opened through a
  // link or a file someone else put there (platform::File::Mode::
  // CreateExclusive). When the name cannot be cleared, a name of its own
  // ("name.tmp.~N.part") serves instead. After the move the target must be
  // that very file, still ours, or the assembly fails.
  // With the trust chain active, the file must instead have the size and
  // hash that fileBinding (the update's FileBinding) gives, else it is
  // removed; its MD5 digest is then not taken (the signed manifest gives md5).
  bool AssembleUpdate(const std::string& name, const std::string& md5,
                      TSpecObjectList<TUpdatePart>& parts, std::int32_t updver,
                      const std::optional<TBinding>& fileBinding = std::nullopt);

  // The whole file; empty when missing or unreadable.
  std::string ReadTextFile(const std::string& path) const;
  // Creates or replaces the file with exactly these bytes (RewriteSmallFile of
  // StateFiles.h: not forced to the disk, overwritten in place when a reader
  // keeps it from being replaced). Throws platform::FileError on failure.
  void WriteTextFile(const std::string& path, std::string_view text) const;
  // Stores a fetched part document at path and its Md5 at checksumPath, and
  // tells whether the stored file's digest is the part's. A body whose digest
  // is the part's is the stored form itself (the digest is taken over that
  // form) and is written as it came; any other body is scanned as a part
  // document (PartDocument.h, never parsed into a tree) and written in the
  // canonical form, and its digest is taken from memory. A part stored
  // with its digest checked counts as present for the rest of the pass
  // without being read back, as long as its file keeps its size (see
  // ForgetStoredParts). Throws EXmlError when the body is not a part
  // document (nothing is written then), platform::FileError when a write fails.
  // vouched: the trust chain has checked the body against its signed
  // binding; it is then stored as it came and counts as checked without a
  // digest of its own (the signed parts list gives its Md5).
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
  // The in-place test: the assembled file exists, its checksum file's trimmed
  // text equals the update's Md5, and the file's digest equals that text;
  // and the file is a regular file of this account's (on Windows also one of
  // the system's or the administrators') that nobody else may write
  // (platform::File::OwnedPrivately).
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
  std::int32_t RetryCount = 0;
  std::int32_t ListRetryCount = 0;
  bool IgnoreState = false;
  // The signed chain of the pass (inactive without keys); the worker sets
  // it up with Trust.Begin before Start.
  TTrustChain Trust;
  // The first certificate refusal of the pass; empty when none.
  std::string CertificateRefusal;
  // The first failed request of the pass or the probes; empty when none.
  std::string FailureCause;
  // A final state of the pass has been written (WriteState); cleared as a
  // pass begins (BeginTrust). A pass that ends by the program's stop without
  // one records itself as cancelled, so that no "in progress" stays behind.
  std::atomic<bool> PassRecorded{false};

 private:
  // Creates the assembly file at path, or at a name of its own (path is
  // then changed) when the name cannot be cleared. Throws platform::FileError.
  std::unique_ptr<platform::File> CreateAssemblyFile(std::string& path) const;
  TPartCheck CheckStoredFile(const std::string& path, const std::string& checksumPath,
                             const std::string& md5, bool part) const;

  // Parts lists read by this downloader: the list's path -> its parts' paths.
  std::unordered_map<std::string, std::vector<std::string>> notedParts_;
  // Parts stored in this pass with their digest checked: path -> size.
  std::unordered_map<std::string, std::uint64_t> checkedParts_;
};

}  // namespace nxr::engine
