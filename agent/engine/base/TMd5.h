#pragma once
// MD5 (RFC 1321), incremental. Digests are written as 32 lower-case
// hexadecimal digits and always compared without regard to case.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileSystem.h"

namespace nxr::engine {

class TMd5 {
 public:
  TMd5();
  ~TMd5();
  TMd5(const TMd5&) = delete;
  TMd5& operator=(const TMd5&) = delete;

  void Update(const void* data, std::size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The digest of everything added; the object is then reset.
  std::string HexDigest();

  static std::string Of(std::string_view bytes);
  // Digest of a whole file read in blocks, other writers refused while it is
  // read; nullopt when the file cannot be opened or read. Only a regular file
  // counts (platform::File::Mode::ReadRegular: a link, FIFO or device is
  // refused without blocking), read up to the size it had when opened.
  static std::optional<std::string> OfFile(const std::string& path);
  // The same over a file already open; throws platform::FileError.
  static std::string OfOpenFile(platform::File& file);

 private:
  void* handle_ = nullptr;
};

}  // namespace nxr::engine
