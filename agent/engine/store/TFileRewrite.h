#pragma once
// A file's new content written piece by piece, then put in place whole: the
// pieces go to a sibling temporary file ("<name>.~N.part", which
// RemoveLeftoverTempFiles of StateFiles.h removes when a process dies before
// Commit), and Commit renames it over the file, so that a reader never sees
// a mix and nothing is ever written through a link at the name. When the
// folder refuses the rename (a sticky folder, a file another program holds
// open without sharing deletion), Commit copies the content into the existing
// file in place instead, as RewriteSmallFile does, and only into a regular
// file (never through a link, never a FIFO or device).
//
// For content too large to be made in memory first (a part document in its
// canonical form). Not forced to the disk. One thread; not copyable.
#include <string>
#include <string_view>

#include "platform/FileSystem.h"

namespace nxr::engine {

class TFileRewrite {
 public:
  // Creates the temporary file. Throws platform::FileError.
  explicit TFileRewrite(std::string path);
  // Removes the temporary file unless Commit succeeded.
  ~TFileRewrite();
  TFileRewrite(const TFileRewrite&) = delete;
  TFileRewrite& operator=(const TFileRewrite&) = delete;

  // Appends (buffered). Throws platform::FileError.
  void Write(std::string_view piece);
  // Puts the content in place. Throws platform::FileError.
  void Commit();

 private:
  void FlushBuffer();

  std::string path_;
  std::string tmp_;
  platform::File file_;
  std::string buffer_;
  bool committed_ = false;
};

}  // namespace nxr::engine
