#include "server/stores/DataFolderStore.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "server/core/ExchangeString.h"
#include "server/stores/StoreFileName.h"

namespace nxr::server {

DataFolderStore::DataFolderStore(std::string dataFolder)
    : folder_(WithTrailingDelimiter(std::move(dataFolder))) {}

void DataFolderStore::ListDataIniFiles(ByteStream& out) const {
  std::vector<std::string> names;
  if (!folder_.empty()) {
    for (auto& e : platform::ListDirectory(folder_))
      if (!e.isDirectory && EndsWithIgnoreCase(e.name, kListSuffix))
        names.push_back(platform::WireFromNative(e.name));
  }
  // A sorted list is stable whatever order the system enumerates in.
  std::sort(names.begin(), names.end());
  out.WriteI32(static_cast<std::int32_t>(names.size()));
  for (const auto& n : names) WriteString(out, n);
}

std::string DataFolderStore::PathOrThrow(std::string_view name) const {
  if (folder_.empty()) throw platform::FileError("no data folder");
  auto path = PathInFolder(folder_, name);
  if (!path) throw platform::FileError("refused data file name");
  return *path;
}

std::optional<std::string> DataFolderStore::FetchDataFile(std::string_view name) const {
  if (!IsPlainFileName(name)) throw platform::FileError("refused data file name");
  if (folder_.empty()) return std::nullopt;
  const std::string path = PathOrThrow(name);
  if (!platform::FileExists(path)) return std::nullopt;
  auto data = platform::ReadWholeFile(path);
  if (!data) throw platform::FileError("cannot read " + path);
  return data;
}

void DataFolderStore::StoreDataFile(std::string_view name, std::string_view bytes) {
  const std::string path = PathOrThrow(name);
  if (!platform::WriteFileAtomic(path, bytes)) throw platform::FileError("cannot write " + path);
}

void DataFolderStore::RegisterCommands(CommandTable& table) {
  table.Register(kCmdList, [this](Exchange& ex) {
    ByteStream list;
    ListDataIniFiles(list);
    ex.BeginReply(kCmdList);
    ex.Body().Write(list.Data(), list.Size());
  });
  table.Register(kCmdFetch, [this](Exchange& ex) {
    const std::string name = ReadString(ex.Body());
    auto data = FetchDataFile(name);
    if (data && data->size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
      throw platform::FileError("data file too large for the exchange");
    ex.BeginReply(kCmdFetch);
    ex.Body().WriteI32(data ? static_cast<std::int32_t>(data->size()) : 0);
    if (data) ex.Body().Write(*data);
  });
  table.Register(kCmdStore, [this](Exchange& ex) {
    ByteStream& body = ex.Body();
    const std::string name = ReadString(body);
    const std::int32_t size = body.ReadI32();
    if (size < 0) throw StreamError("negative file size");
    // Bytes after the declared size are ignored.
    const std::string bytes = body.ReadBytes(static_cast<std::size_t>(size));
    StoreDataFile(name, bytes);
    ex.BeginReply(kCmdStore, false);
  });
}

}  // namespace nxr::server
