/*
 * Builds and writes the agent's small state files: the 32-byte download record, the 6-byte upgrade
 * command and a 10-byte placeholder. RewriteSmallFile tries an atomic replacement first and only
 * then overwrites an existing regular file in place. WriteDownloadState goes through it, while
 * WriteUpgradeCommand uses the atomic write alone. DownloadStateBytes and ParseDownloadState
 * mirror one little-endian layout.
 */
#include "agent/engine/store/StateFiles.h"

#include <cstring>
#include <memory>
#include <random>

#include "agent/engine/base/DateTime.h"
#include "agent/engine/base/TextUtil.h"
#include "platform/FileSystem.h"

namespace nxr::engine {

namespace {

// Appends the low `bytes` bytes of v, least significant first, so v=0x0102 with bytes=2 gives 02
// 01; higher bits are dropped.
void PutLE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

bool EnsureFileExists(const std::string& path) {
  if (TrimBlanks(path).empty()) return false;
  if (platform::FileExists(path)) return true;
  std::unique_ptr<platform::File> f;
  try {
    // CreateNew: a file another program creates at the same moment is kept.
    f = std::make_unique<platform::File>(path, platform::File::Mode::CreateNew);
  } catch (const platform::FileError&) {
    // Creation failed: true only if the file exists now, for example because another program
    // created it first.
    return platform::FileExists(path);
  }
  try {
    // Ten zero bytes are the placeholder; ParseDownloadState rejects them because they are not 32
    // bytes long.
    const char zeros[10] = {};
    f->Write(zeros, sizeof zeros);
    f->Close();
    return true;
  } catch (const platform::FileError&) {
    // Ours and short of its 10 bytes: not the file the readers expect.
    f.reset();
    platform::RemoveFile(path);
    return false;
  }
}

bool RewriteSmallFile(const std::string& path, std::string_view bytes) {
  if (platform::WriteFileAtomic(path, bytes, /*flushToDisk=*/false)) return true;
  // The folder refused the rename (a sticky folder, a file of another
  // account that we may write but not replace): write the existing file in
  // place. Only a regular file, never through a link, never a FIFO or device.
  try {
    platform::File f(path, platform::File::Mode::WriteSharedRegular);
    f.Write(bytes.data(), bytes.size());
    // Truncating after the write drops the tail of a longer old content, so 10 old bytes
    // overwritten by 6 leave exactly 6.
    f.Truncate(bytes.size());
    f.Close();
    return true;
  } catch (const platform::FileError&) {
    return false;
  }
}

int RemoveLeftoverTempFiles(const std::string& folder) {
  return platform::RemoveAtomicWriteLeftovers(folder);
}

std::string TemporarySiblingName(const std::string& path) {
  // One generator per thread, seeded once; the modulo keeps the number below 10^9, at most nine
  // digits.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return path + ".~" + std::to_string(rng() % 1000000000) + ".part";
}

std::string DownloadStateBytes(std::int32_t state, std::int32_t updateId, std::int64_t doneBytes,
                               std::int64_t totalBytes, double now) {
  std::string out;
  out.reserve(32);
  // Layout: state at offset 0, updateId at 4, totalBytes at 8, doneBytes at 16 and the time's raw
  // bits at 24, 32 bytes in all; negative values keep their two's-complement bits.
  PutLE(out, static_cast<std::uint32_t>(state), 4);
  PutLE(out, static_cast<std::uint32_t>(updateId), 4);
  PutLE(out, static_cast<std::uint64_t>(totalBytes), 8);
  PutLE(out, static_cast<std::uint64_t>(doneBytes), 8);
  std::uint64_t bits;
  static_assert(sizeof bits == sizeof now);
  std::memcpy(&bits, &now, sizeof bits);
  PutLE(out, bits, 8);
  return out;
}

std::optional<TDownloadStateRecord> ParseDownloadState(std::string_view bytes) {
  if (bytes.size() != 32) return std::nullopt;
  auto le = [bytes](std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    // Reads the last byte first and shifts it up, so the first byte ends up least significant.
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  TDownloadStateRecord r;
  // Casting through uint32_t restores a negative value, so bytes FF FF FF FF give -1.
  r.State = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(0, 4)));
  r.UpdateId = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4, 4)));
  r.TotalBytes = static_cast<std::int64_t>(le(8, 8));
  r.DoneBytes = static_cast<std::int64_t>(le(16, 8));
  const std::uint64_t bits = le(24, 8);
  std::memcpy(&r.Time, &bits, sizeof r.Time);
  return r;
}

bool WriteDownloadState(const std::string& path, std::int32_t state, std::int32_t updateId,
                        std::int64_t doneBytes, std::int64_t totalBytes) {
  if (path.empty()) return false;
  try {
    // Any exception from the time or the write becomes false, so this never throws.
    return RewriteSmallFile(path,
                            DownloadStateBytes(state, updateId, doneBytes, totalBytes, NowAsDateTime()));
  } catch (const std::exception&) {
    return false;
  }
}

bool WriteUpgradeCommand(const std::string& path, std::uint16_t word, std::int32_t command) {
  if (path.empty()) return false;
  std::string out;
  PutLE(out, word, 2);
  PutLE(out, static_cast<std::uint32_t>(command), 4);
  try {
    return platform::WriteFileAtomic(path, out);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace nxr::engine
