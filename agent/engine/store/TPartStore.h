#pragma once
// The files of a pass's updates in Locations.UpgradesFolder and
// Locations.PartsFolder: their local paths, the part check, storing a fetched
// part document, assembling an update from its stored parts, the in-place
// test of an assembled file, and removing the parts of finished updates.
// Both downloaders use one store each (TDownloader::Store); it does not
// fetch anything and knows nothing of the signed chain beyond what a caller
// hands in (whether it is active, how to check an assembled file).
//
// Files: nothing is written or deleted outside the two folders; a local
// name that is refused (see LocalNames.h) fails its update or part. Files
// in these folders are opened only through the file-system seam (regular
// files, never through a link; written under a fresh name and renamed).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/engine/TLocationInfo.h"
#include "agent/engine/TUpdateItem.h"
#include "agent/engine/TUpdatePart.h"
#include "agent/engine/base/TSpecObjectList.h"
#include "platform/FileSystem.h"

namespace nxr::engine {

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

class TPartStore {
 public:
  // With the signed chain active: whether an assembled file of this size
  // and hash (TContentHash) is the one its manifest entry binds.
  using TFileCheck = std::function<bool(std::int64_t size, const std::string& hash)>;

  // The folders are read from locations at each call: the worker changes
  // them between passes.
  explicit TPartStore(const TLocationInfo& locations);
  TPartStore(const TPartStore&) = delete;
  TPartStore& operator=(const TPartStore&) = delete;

  // Paths of an update and a part; nullopt when the local name is refused.
  std::optional<std::string> UpdateLocalPath(const TUpdateItem& update) const;
  std::optional<std::string> PartLocalPath(const TUpdatePart& part) const;
  std::optional<std::string> PartChecksumPath(const TUpdatePart& part) const;
  std::optional<std::string> PartsListPath(const TUpdateItem& update) const;

  // The part check (see TPartCheck), and the part-present test
  // (CheckPart(part) == TPartCheck::Present).
  TPartCheck CheckPart(const TUpdatePart& part) const;
  bool IsPartPresent(const TUpdatePart& part) const;
  // Position (from 1, in the list's current order) of the first part that
  // fails the part-present test; -1 when all pass or the list is empty.
  int FindFirstBadPart(const TSpecObjectList<TUpdatePart>& parts) const;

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
                 std::string_view body, bool vouched);
  // Every part counts as unchecked again: called at the start of a pass.
  void ForgetStoredParts();

  // The in-place test: the assembled file exists, its checksum file's trimmed
  // text equals the update's Md5, and the file's digest equals that text;
  // and the file is a regular file of this account's (on Windows also one of
  // the system's or the administrators') that nobody else may write
  // (platform::File::OwnedPrivately).
  // signedChain: the trust chain is active; the file must then have the
  // size and hash of the update's FileBinding instead (the checksum file
  // beside it still equal to its Md5).
  bool IsUpdateInPlace(const TUpdateItem& update, bool signedChain) const;
  // A regular file of this account's that nobody else may write, whose
  // digest is md5. Never throws.
  bool IsOwnFileWithDigest(const std::string& path, const std::string& md5) const;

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
  // signedCheck set (the trust chain active): the file must instead pass
  // it, else it is removed; its MD5 digest is then not taken (the signed
  // manifest gives md5).
  bool AssembleUpdate(const std::string& name, const std::string& md5, TSpecObjectList<TUpdatePart>& parts,
                      std::int32_t updver, const TFileCheck& signedCheck = {});

  // Notes the parts of the update's list just read, for RemoveFinishedParts.
  void NoteParts(const TUpdateItem& update, const TSpecObjectList<TUpdatePart>& parts);
  // Deletes the stored parts, their checksum files and the parts lists of
  // every update that is in place, by the names noted when its downloader
  // read the update's parts list (NoteParts); a list on the disk is never
  // read again for names to delete, so what someone else wrote there decides
  // nothing. An update whose list was not noted here keeps its files. Stops
  // when StopRequested is set.
  void RemoveFinishedParts(const TSpecObjectList<TUpdateItem>& updates);

  // The whole file; empty when missing or unreadable.
  std::string ReadTextFile(const std::string& path) const;
  // Creates or replaces the file with exactly these bytes (RewriteSmallFile
  // of StateFiles.h). Throws platform::FileError on failure.
  void WriteTextFile(const std::string& path, std::string_view text) const;
  // Removes the temporary files of interrupted writes from both folders.
  void RemoveLeftoverTempFiles() const;

 private:
  // Creates the assembly file at path, or at a name of its own (path is
  // then changed) when the name cannot be cleared. Throws platform::FileError.
  std::unique_ptr<platform::File> CreateAssemblyFile(std::string& path) const;
  TPartCheck CheckStoredFile(const std::string& path, const std::string& checksumPath,
                             const std::string& md5, bool part) const;

  const TLocationInfo& locations_;
  // The parts lists noted here: the list's path -> its parts' paths.
  std::unordered_map<std::string, std::vector<std::string>> notedParts_;
  // The parts stored in this pass with their digest checked: path -> size.
  std::unordered_map<std::string, std::uint64_t> checkedParts_;
};

}  // namespace nxr::engine
