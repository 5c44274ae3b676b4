#pragma once
// The shared data folder: clients list its "*.INI" files, fetch any file of
// it by name and store files into it by name. Contents are moved as bytes,
// never interpreted. Nothing is cached; commands run one at a time on the
// serial executor, so the store needs no lock.
//
// Commands (rows of CommandRows.h: ListDataFiles, FetchDataFile, StoreDataFile):
//  129 list   -> 129; i32 count, then count strings: bare file names (wire
//                text) of the regular files matching "*.INI", letter case
//                ignored. Folders, symbolic links (Windows: reparse points),
//                FIFOs, sockets and devices are never listed, whatever their
//                names; nor is a name with a character that Windows-1251
//                lacks, which no client could ask for.
//  130 fetch  string name -> 130; i32 size, then the file's bytes, as many as
//                the file's size when it was opened. A missing file answers
//                size 0, as an empty one does. A refused name, or an existing
//                path that cannot be read or is no regular file (link, FIFO,
//                device) -> error reply.
//  146 store  string name, i32 size, size bytes -> 146 with no session string
//                (the reply is exactly magic and status). The file is replaced
//                atomically (temporary file, flush, rename), so it is never
//                left truncated or mixed. A short request, a negative size, a
//                refused name or a failed write -> error reply, nothing written.
// A refused name is one IsPlainFileName rejects (see StoreFileName.h).
// With no data folder (empty string) or a missing one: the list is empty,
// every fetch answers size 0 and every store fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ByteStream.h"
#include "server/core/Exchange.h"

namespace nxr::server {

class DataFolderStore {
 public:
  static constexpr std::string_view kListSuffix = ".INI";

  explicit DataFolderStore(std::string dataFolder);

  // Writes the 129 payload at the current position of out.
  void ListDataIniFiles(ByteStream& out) const;
  // The file's bytes; nullopt when it does not exist. Throws
  // platform::FileError for a refused name or an unreadable file.
  std::optional<std::string> FetchDataFile(std::string_view name) const;
  // Creates or replaces the file. Throws platform::FileError for a refused
  // name or a failed write.
  void StoreDataFile(std::string_view name, std::string_view bytes);

  void RegisterCommands(CommandTable& table);

 private:
  std::string PathOrThrow(std::string_view name) const;
  // Writes the whole 130 reply, reading the file straight into it.
  void FetchInto(std::string_view name, Exchange& ex) const;

  std::string folder_;
};

}  // namespace nxr::server
