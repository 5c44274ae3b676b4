// The parts of the file system seam that need nothing but the File class.
#include "platform/FileSystem.h"

#include <string_view>

namespace nxr::platform {

// The size is only a first guess: a file that shrank is cut to what was read, one that grew is
// read until Read returns 0. Any FileError gives nullopt.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  try {
    File f(path, File::Mode::ReadShared);
    std::string data;
    data.resize(static_cast<std::size_t>(f.Size()));
    std::size_t got = f.Read(data.data(), data.size());
    data.resize(got);
    // A file that grew while being read: take the rest too.
    char buf[65536];
    while (std::size_t n = f.Read(buf, sizeof buf)) data.append(buf, n);
    return data;
  } catch (const FileError&) {
    return std::nullopt;
  }
}

// Reads at most the size seen at opening; a file above maxBytes gives nullopt without being read.
std::optional<std::string> ReadRegularFile(const std::string& path, std::uint64_t maxBytes) {
  try {
    File f(path, File::Mode::ReadSharedRegular);
    const std::uint64_t size = f.Size();
    if (size > maxBytes) return std::nullopt;
    std::string data;
    data.resize(static_cast<std::size_t>(size));
    data.resize(f.Read(data.data(), data.size()));
    return data;
  } catch (const FileError&) {
    return std::nullopt;
  }
}

// True only when seek, write, flush and close all finish without a FileError.
bool WriteFileAt(const std::string& path, std::uint64_t offset, std::string_view bytes) {
  try {
    File f(path, File::Mode::WriteSharedRegular);
    f.Seek(offset);
    f.Write(bytes.data(), bytes.size());
    f.Flush();
    f.Close();
    return true;
  } catch (const FileError&) {
    return false;
  }
}

// Removes files named "<base>.~<digits or dashes>.part" with a non-empty base: "a.bin.~12-3.part"
// goes, ".~12.part", "a.~.part" and "a.~x.part" stay. folder must end with its delimiter, as names
// are appended directly. Returns how many removals succeeded.
int RemoveAtomicWriteLeftovers(const std::string& folder) {
  int removed = 0;
  for (const DirEntry& e : ListDirectory(folder)) {
    if (e.isDirectory) continue;
    std::string_view name = e.name;
    constexpr std::string_view kEnd = ".part";
    if (name.size() <= kEnd.size() || name.substr(name.size() - kEnd.size()) != kEnd) continue;
    name.remove_suffix(kEnd.size());
    const std::size_t mark = name.rfind(".~");
    if (mark == std::string_view::npos || mark == 0) continue;
    const std::string_view tag = name.substr(mark + 2);
    if (tag.empty() || tag.find_first_not_of("0123456789-") != std::string_view::npos) continue;
    if (RemoveFile(folder + e.name)) ++removed;
  }
  return removed;
}

}  // namespace nxr::platform
