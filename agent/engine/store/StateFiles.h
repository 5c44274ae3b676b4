#pragma once
// The small files a pass keeps and rewrites: the download state record, the
// upgrade command file, checksum files; how they are replaced so a reader
// never sees a mix, and the temporary files an interrupted replacement
// leaves. Bytes keep the forms of their formats; paths are native strings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nxr::engine {

// The trust state file's name (TTrustChain.h).
inline constexpr std::string_view kTrustStateName = "updtrust.dat";

// False for a blank path; true for an existing file (left untouched);
// otherwise creates the file with 10 zero bytes and tells whether that worked
// (a file created but not written whole is removed again).
bool EnsureFileExists(const std::string& path);

// Replaces a small file that a pass rewrites often (the download state
// record, checksum files): the bytes go to a sibling temporary file that is
// renamed over it, so a reader never sees a mix; neither is forced to the
// disk (after a power loss the old content or a refetch does no harm). When
// the rename is refused (on Windows while a reader holds the file open
// without sharing deletion) the file is overwritten in place instead, and
// only when it is an existing regular file (never through a link, never a
// FIFO or device). False when neither works.
bool RewriteSmallFile(const std::string& path, std::string_view bytes);
// Removes the temporary files that an interrupted RewriteSmallFile (or any
// whole-file replacement of the platform) left in a folder: names that end in
// ".~" + digits and "-" + ".part". Returns how many were removed.
int RemoveLeftoverTempFiles(const std::string& folder);
// A fresh name beside path of the kind RemoveLeftoverTempFiles removes
// ("<path>.~N.part"), for content that is put in place under path later.
std::string TemporarySiblingName(const std::string& path);

// The 32-byte download state record: state, updateId, totalBytes, doneBytes
// (note the order in the file), then the local time. Replaces the file with
// RewriteSmallFile. False on any failure.
bool WriteDownloadState(const std::string& path, std::int32_t state, std::int32_t updateId,
                        std::int64_t doneBytes, std::int64_t totalBytes);
// The record's bytes, as WriteDownloadState writes them at time `now`.
std::string DownloadStateBytes(std::int32_t state, std::int32_t updateId, std::int64_t doneBytes,
                               std::int64_t totalBytes, double now);
// A record read back; nullopt unless the bytes are exactly the record's 32
// (the 10 zero bytes of a fresh installation, EnsureFileExists, record no pass).
struct TDownloadStateRecord {
  std::int32_t State = 0;
  std::int32_t UpdateId = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t DoneBytes = 0;
  double Time = 0;  // local, days since 1899-12-30 (DateTime.h)
};
std::optional<TDownloadStateRecord> ParseDownloadState(std::string_view bytes);

// The 6-byte upgrade command file: word, then command. False on any failure.
bool WriteUpgradeCommand(const std::string& path, std::uint16_t word, std::int32_t command);

}  // namespace nxr::engine
