#include "server/stores/UserProfileStore.h"

#include <algorithm>
#include <vector>

#include "common/Cp1251.h"
#include "platform/FileSystem.h"
#include "server/core/ExchangeString.h"
#include "server/stores/ProfileRecord.h"
#include "server/stores/StoreFileName.h"

namespace nxr::server {
namespace {

void WriteOrThrow(const std::string& path, std::string_view bytes) {
  if (!platform::WriteFileAtomic(path, bytes)) throw platform::FileError("cannot write " + path);
}

}  // namespace

const std::string& UserProfileStore::NotFoundText() {
  static const std::string text = Utf8ToCp1251("Файл пользователя не найден.");
  return text;
}

UserProfileStore::UserProfileStore(std::string usersFolder)
    : folder_(WithTrailingDelimiter(std::move(usersFolder))) {}

std::optional<std::string> UserProfileStore::ProfilePath(std::string_view name) const {
  return PathInFolder(folder_, name, kProfileSuffix);
}

std::int32_t UserProfileStore::ListUserProfiles(ByteStream& out) const {
  std::vector<std::string> names;
  if (!folder_.empty()) {
    for (auto& e : platform::ListDirectory(folder_))
      // Regular files only: a link could list a file from anywhere, a FIFO would
      // hold up the server. A name the system cannot give exactly cannot be opened.
      if (e.isRegular && e.nameExact && EndsWithIgnoreCase(e.name, kProfileSuffix)) names.push_back(e.name);
  }
  // A sorted list is stable whatever order the system enumerates in.
  std::sort(names.begin(), names.end());

  const std::size_t countAt = out.Position();
  out.WriteI32(0);
  std::int32_t count = 0;
  for (const auto& name : names) {
    const std::string path = folder_ + name;
    // Shared with other readers and writers: the client programs may hold profiles open.
    platform::File f(path, platform::File::Mode::ReadSharedRegular);
    f.Seek(kRecordOffset);
    UserRecord record;
    if (f.Read(record.data(), record.size()) != record.size())
      throw platform::FileError("profile too short: " + path);
    out.Write(record.data(), record.size());
    ++count;
  }
  const std::size_t end = out.Position();
  out.Seek(countAt);
  out.WriteI32(count);
  out.Seek(end);
  return count;
}

std::optional<std::string> UserProfileStore::LoadUserProfile(std::string_view name) const {
  auto path = ProfilePath(name);
  if (!path || !platform::FileExists(*path)) return std::nullopt;
  auto data = platform::ReadRegularFile(*path);
  if (!data) throw platform::FileError("cannot read " + *path);
  return data;
}

void UserProfileStore::ApplyProfileBatch(ByteStream& in) {
  const std::int32_t count = in.ReadI32();
  if (count <= 0) return;
  // Read and check the whole batch first: a batch cut short changes nothing.
  if (in.Remaining() / kUserRecordSize < static_cast<std::size_t>(count))
    throw StreamError("profile batch ends before its last record");
  std::vector<std::string> records;
  records.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) records.push_back(in.ReadBytes(kUserRecordSize));
  for (const auto& r : records) ApplyRecord(r);
}

void UserProfileStore::ApplyRecord(const std::string& bytes) {
  const UserRecord record = RecordFromBytes(bytes);
  const auto target = ProfilePath(RecordName(record));
  if (!target) return;  // a name that cannot be a profile: nothing to act on

  switch (BatchActionOf(record)) {
    case kBatchUpdate: {
      if (!platform::FileExists(*target)) return;
      // The record block is written over the file's first bytes in place: the
      // body stays untouched (a file shorter than the block grows to it), and
      // the profile stays the file that the client programs may hold open,
      // with its owner and links, and with whatever they wrote meanwhile.
      if (!platform::WriteFileAt(*target, 0, BuildRecordBlock(record)))
        throw platform::FileError("cannot write " + *target);
      return;
    }
    case kBatchDelete:
      if (platform::FileExists(*target) && !platform::RemoveFile(*target))
        throw platform::FileError("cannot delete " + *target);
      return;
    case kBatchCreate: {
      const std::string templatePath = folder_ + std::string(kTemplateName) + std::string(kProfileSuffix);
      if (!platform::FileExists(templatePath)) return;
      auto copy = platform::ReadRegularFile(templatePath);
      if (!copy) throw platform::FileError("cannot read " + templatePath);
      // The template keeps its own kind and length fields and its body; only
      // the record and its CRC are the new user's.
      const std::string block = BuildRecordBlock(record);
      if (copy->size() < kRecordBlockSize) copy->resize(kRecordBlockSize, '\0');
      copy->replace(kRecordOffset, kRecordBlockSize - kRecordOffset, block, kRecordOffset);
      WriteOrThrow(*target, *copy);
      return;
    }
    default:
      return;
  }
}

void UserProfileStore::SaveUserProfile(std::string_view image) {
  if (image.size() < kRecordCrcOffset) throw StreamError("profile image too short for its record");
  const UserRecord record = RecordFromBytes(image.substr(kRecordOffset, kUserRecordSize));
  const auto target = ProfilePath(RecordName(record));
  if (!target) throw platform::FileError("refused profile name");
  // Stored exactly as sent: the client owns the file, head included.
  WriteOrThrow(*target, image);
}

void UserProfileStore::RegisterCommands(CommandTable& table) {
  table.Register(Command::ListProfiles, [this](Exchange& ex) {
    ByteStream list;
    ListUserProfiles(list);
    ex.BeginReply(Command::ListProfiles);
    ex.Body().Write(list.Data(), list.Size());
  });
  table.Register(Command::FetchProfile, [this](Exchange& ex) {
    const std::string name = ReadString(ex.Body());
    auto data = LoadUserProfile(name);
    if (!data) {
      ex.BeginReply(kStatusProfileNotFound);
      WriteString(ex.Body(), NotFoundText());
      return;
    }
    ex.BeginReply(Command::FetchProfile);
    ex.Body().Write(*data);
  });
  table.Register(Command::ApplyProfileBatch, [this](Exchange& ex) {
    ApplyProfileBatch(ex.Body());
    ex.BeginReply(Command::ApplyProfileBatch);
  });
  table.Register(Command::StoreProfile, [this](Exchange& ex) {
    ByteStream& body = ex.Body();
    const std::string image = body.ReadBytes(body.Remaining());
    SaveUserProfile(image);
    ex.BeginReply(Command::StoreProfile);
  });
}

}  // namespace nxr::server
