/*
 * Write gathers pieces in a 64 KiB buffer over the temporary file. Commit flushes and closes it,
 * then renames it over the target. The destructor removes the temporary file unless that rename
 * succeeded.
 */
#include "agent/engine/store/TFileRewrite.h"

#include <memory>

#include "agent/engine/store/StateFiles.h"

namespace nxr::engine {
namespace {

constexpr std::size_t kBuffer = 64 << 10;

}  // namespace

TFileRewrite::TFileRewrite(std::string path)
    : path_(std::move(path)), tmp_(TemporarySiblingName(path_)), file_(tmp_, platform::File::Mode::CreateNew) {
  buffer_.reserve(kBuffer);
}

TFileRewrite::~TFileRewrite() {
  if (committed_) return;
  try {
    file_.Close();
  } catch (const platform::FileError&) {
  }
  platform::RemoveFile(tmp_);
}

void TFileRewrite::Write(std::string_view piece) {
  // Flushing first keeps the pieces in order; a piece of 64 KiB or more then skips the buffer.
  if (buffer_.size() + piece.size() > kBuffer) FlushBuffer();
  if (piece.size() >= kBuffer)
    file_.Write(piece.data(), piece.size());
  else
    buffer_.append(piece);
}

void TFileRewrite::FlushBuffer() {
  if (buffer_.empty()) return;
  file_.Write(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void TFileRewrite::Commit() {
  FlushBuffer();
  file_.Close();
  if (platform::RenameReplace(tmp_, path_)) {
    committed_ = true;
    return;
  }
  // The rename was refused: the content goes into the existing file in place.
  platform::File from(tmp_, platform::File::Mode::ReadRegular);
  platform::File to(path_, platform::File::Mode::WriteSharedRegular);
  const std::uint64_t size = from.Size();
  std::unique_ptr<char[]> block(new char[kBuffer]);
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = from.Read(block.get(), kBuffer);
    if (n == 0) break;
    to.Write(block.get(), n);
    done += n;
  }
  // Drops any tail left from a longer old content.
  to.Truncate(size);
  to.Close();
}

}  // namespace nxr::engine
