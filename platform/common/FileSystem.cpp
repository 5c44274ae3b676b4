// The parts of the file system seam that need nothing but the File class.
#include "platform/FileSystem.h"

namespace nxr::platform {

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

std::optional<std::string> ReadRegularFile(const std::string& path) {
  try {
    File f(path, File::Mode::ReadSharedRegular);
    std::string data;
    data.resize(static_cast<std::size_t>(f.Size()));
    data.resize(f.Read(data.data(), data.size()));
    return data;
  } catch (const FileError&) {
    return std::nullopt;
  }
}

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

}  // namespace nxr::platform
