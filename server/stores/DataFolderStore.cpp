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
    for (auto& e : platform::ListDirectory(folder_)) {
      // Regular files only: a link could hand out any file of the machine, a
      // FIFO would hold up the server.
      if (!e.isRegular || !e.nameExact || !EndsWithIgnoreCase(e.name, kListSuffix)) continue;
      // A name that Windows-1251 cannot write would reach the client with '?'
      // in it and fetch nothing: it is left out.
      if (auto wire = platform::WireFromNativeExact(e.name)) names.push_back(std::move(*wire));
    }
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
  auto data = platform::ReadRegularFile(path);
  if (!data) throw platform::FileError("cannot read " + path);
  return data;
}

void DataFolderStore::StoreDataFile(std::string_view name, std::string_view bytes) {
  const std::string path = PathOrThrow(name);
  if (!platform::WriteFileAtomic(path, bytes, false)) throw platform::FileError("cannot write " + path);
}

void DataFolderStore::FetchInto(std::string_view name, Exchange& ex) const {
  if (!IsPlainFileName(name)) throw platform::FileError("refused data file name");
  std::optional<platform::File> file;
  if (!folder_.empty()) {
    const std::string path = PathOrThrow(name);
    if (platform::FileExists(path)) file.emplace(path, platform::File::Mode::ReadSharedRegular);
  }
  const std::uint64_t size = file ? file->Size() : 0;
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
    throw platform::FileError("data file too large for the exchange");
  ex.BeginReply(Command::FetchDataFile);
  ByteStream& out = ex.Body();
  const std::size_t at = out.Position() + 4;
  // Room for the content and both cipher layers' padding: the file is read
  // straight into the reply, and enciphering it in place needs no new buffer.
  out.Reserve(at + static_cast<std::size_t>(size) + 16);
  out.WriteI32(static_cast<std::int32_t>(size));
  if (!file) return;
  out.Resize(at + static_cast<std::size_t>(size));
  const std::size_t got = file->Read(out.Data() + at, static_cast<std::size_t>(size));
  // A file that shrank while being read is sent as it was read.
  if (got != size) {
    out.Seek(at - 4);
    out.WriteI32(static_cast<std::int32_t>(got));
    out.Resize(at + got);
  }
  out.Seek(out.Size());
}

void DataFolderStore::RegisterCommands(CommandTable& table) {
  table.Register(Command::ListDataFiles, [this](Exchange& ex) {
    ByteStream list;
    ListDataIniFiles(list);
    ex.BeginReply(Command::ListDataFiles);
    ex.Body().Write(list.Data(), list.Size());
  });
  table.Register(Command::FetchDataFile, [this](Exchange& ex) {
    const std::string name = ReadString(ex.Body());
    FetchInto(name, ex);
  });
  table.Register(Command::StoreDataFile, [this](Exchange& ex) {
    ByteStream& body = ex.Body();
    const std::string name = ReadString(body);
    const std::int32_t size = body.ReadI32();
    if (size < 0) throw StreamError("negative file size");
    // Bytes after the declared size are ignored.
    StoreDataFile(name, body.ReadView(static_cast<std::size_t>(size)));
    ex.BeginReply(Command::StoreDataFile);  // its row: no session string
  });
}

}  // namespace nxr::server
