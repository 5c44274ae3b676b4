#pragma once
// The users folder: one profile file "<name>.str" per user, plus the template
// "EmptyUser.str" from which new profiles are made. Nothing is cached: every
// command reads the folder afresh. Commands run one at a time on the serial
// executor, so the store needs no lock. A stored (137) or created profile
// replaces the file atomically (temporary file, flush, rename): a crash or a
// full disk leaves either the old or the new profile, never a truncated or
// mixed one. An update (133) writes the 134-byte record block over the head of
// the existing file in place, sharing it with the client programs that may
// hold it open; the body is never rewritten.
// Only regular files are read: a symbolic link (Windows: a reparse point), a
// FIFO, socket or device named like a profile or the template is neither
// listed nor read nor written through; no more than a file's size is read.
//
// Commands (rows of CommandRows.h: ListProfiles, FetchProfile, ApplyProfileBatch,
// StoreProfile):
//  131 list    -> 131; i32 count, then count 124-byte records as stored.
//                 A regular "*.str" file (letter case ignored; anything else
//                 skipped) that cannot be read or is shorter than 130 bytes
//                 fails the whole command (error reply), never a partial list.
//  132 fetch   string name (plain) -> 132 and the whole file to the end of
//                 the reply; 135 and the not-found text when there is no such
//                 profile, or the name is refused (it cannot name a profile).
//                 An existing profile that cannot be read, or is no regular
//                 file -> error reply.
//  133 batch   i32 count, count records each with its batch action -> 133.
//                 The whole batch is read before anything is done: a batch that
//                 ends early -> error reply, nothing changed. Count <= 0 -> 133,
//                 nothing changed. Records run in order; one whose precondition
//                 fails (update/delete of a missing profile, create without the
//                 template) or whose name is refused is skipped. A write that
//                 fails stops the batch with the error reply; records done
//                 before it stay done.
//  137 store   the whole file image (rest of the request) -> 137. An image
//                 shorter than 130 bytes (no complete record), a refused name or
//                 a failed write -> error reply, nothing written.
// A refused name is one IsPlainFileName rejects (see StoreFileName.h).
// With no users folder (empty string) or a missing one: the list is empty,
// every fetch answers 135 and every write fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ByteStream.h"
#include "server/core/Exchange.h"

namespace nxr::server {

class UserProfileStore {
 public:
  static constexpr std::string_view kTemplateName = "EmptyUser";  // file "EmptyUser.str"
  static constexpr std::string_view kProfileSuffix = ".str";
  // "Файл пользователя не найден." as Windows-1251 bytes.
  static const std::string& NotFoundText();

  explicit UserProfileStore(std::string usersFolder);

  // Writes the 131 payload (count, records) at the current position of out and
  // returns the count. Throws when a profile cannot be read or is too short.
  std::int32_t ListUserProfiles(ByteStream& out) const;
  // The whole profile of that (wire) name; nullopt when there is none or the
  // name is refused. Throws platform::FileError when it exists but cannot be read.
  std::optional<std::string> LoadUserProfile(std::string_view name) const;
  // Reads a batch from the current position of in and carries it out.
  void ApplyProfileBatch(ByteStream& in);
  // Stores a whole profile image under the name its record gives.
  void SaveUserProfile(std::string_view image);

  void RegisterCommands(CommandTable& table);

 private:
  std::optional<std::string> ProfilePath(std::string_view name) const;
  void ApplyRecord(const std::string& record);

  std::string folder_;
};

}  // namespace nxr::server
