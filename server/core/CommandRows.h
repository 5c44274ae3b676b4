#pragma once
// The commands of the exchange protocol as rows of data, and the reply
// statuses of the wire. The server registers its handlers against the rows and
// its dispatcher reads their flags; lexora-client sends the same codes. Every
// name that code gives a command code or a reply status comes from here.
//
// A command's reply on success carries the command's own code as its status.
// Besides that, a reply carries the error status (any failure), a command's
// other status where its row names one, or, while the server holds, the state
// code (the holding reply: state code, session string, server tag, site number).
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace nxr::server {

// The code of each command on the wire.
enum class Command : std::uint8_t {
  OpenSession = 128,
  ListDataFiles = 129,
  FetchDataFile = 130,
  ListProfiles = 131,
  FetchProfile = 132,
  ApplyProfileBatch = 133,
  SetDatabase = 134,
  StoreProfile = 137,
  ServerInfo = 139,
  LockProject = 144,
  ReleaseLock = 145,
  StoreDataFile = 146,
};

constexpr std::uint8_t Code(Command c) { return static_cast<std::uint8_t>(c); }

// Reply statuses other than a command's own code.
constexpr std::uint8_t kStatusError = 96;             // the error reply, whatever the command
constexpr std::uint8_t kStatusNotAccepted = 86;       // 128: the identity text is no client text
constexpr std::uint8_t kStatusProfileNotFound = 135;  // 132: no such profile; the not-found text follows

// The status of the holding reply: the state code, which condenses what the
// server found when it started (see ServerConfiguration).
enum StateCode : std::uint8_t {
  kStateSound = 89,
  kStateDataFolderMissing = 137,
  kStateUsersFolderMissing = 138,
  kStateSettingsFolderMissing = 140,
  kStateSettingsUnreadable = 143,
};

// Who answers a command: the protocol itself (session and database, info) or a store.
enum class Family : std::uint8_t { Session, DataFolder, Profiles, Locks, Info };

// How the dispatcher and the reply treat a command.
enum CommandFlag : std::uint8_t {
  kFlagsNone = 0,
  // Its handler answers while the server holds too. Any other request, known
  // or not, then gets the holding reply, its payload unread.
  kAnswersWhileHolding = 1u << 0,
  // Its reply on success is magic and status alone: no session string.
  kReplyWithoutSession = 1u << 1,
};

struct CommandRow {
  Command command;
  std::string_view name;
  Family family;
  std::uint8_t flags;
  // The status its handler answers besides its own code and the error status; 0: none.
  std::uint8_t otherStatus;

  constexpr std::uint8_t code() const { return Code(command); }
  constexpr bool Has(CommandFlag flag) const { return (flags & flag) != 0; }
};

// In ascending order of code.
inline constexpr std::array<CommandRow, 12> kCommandRows{{
    {Command::OpenSession, "OpenSession", Family::Session, kFlagsNone, kStatusNotAccepted},
    {Command::ListDataFiles, "ListDataFiles", Family::DataFolder, kFlagsNone, 0},
    {Command::FetchDataFile, "FetchDataFile", Family::DataFolder, kFlagsNone, 0},
    {Command::ListProfiles, "ListProfiles", Family::Profiles, kFlagsNone, 0},
    {Command::FetchProfile, "FetchProfile", Family::Profiles, kFlagsNone, kStatusProfileNotFound},
    {Command::ApplyProfileBatch, "ApplyProfileBatch", Family::Profiles, kFlagsNone, 0},
    {Command::SetDatabase, "SetDatabase", Family::Session, kFlagsNone, 0},
    {Command::StoreProfile, "StoreProfile", Family::Profiles, kFlagsNone, 0},
    {Command::ServerInfo, "ServerInfo", Family::Info, kAnswersWhileHolding, 0},
    {Command::LockProject, "LockProject", Family::Locks, kFlagsNone, 0},
    {Command::ReleaseLock, "ReleaseLock", Family::Locks, kFlagsNone, 0},
    {Command::StoreDataFile, "StoreDataFile", Family::DataFolder, kReplyWithoutSession, 0},
}};

// The row of a code; nullptr for a code that names no command.
constexpr const CommandRow* FindCommandRow(std::uint8_t code) {
  for (const CommandRow& row : kCommandRows)
    if (row.code() == code) return &row;
  return nullptr;
}

// The row of a name; nullptr for a name that no row has.
constexpr const CommandRow* FindCommandRow(std::string_view name) {
  for (const CommandRow& row : kCommandRows)
    if (row.name == name) return &row;
  return nullptr;
}

// Every command has its row (checked below for each of them).
constexpr const CommandRow& RowOf(Command c) { return *FindCommandRow(Code(c)); }

constexpr std::string_view NameOf(Command c) { return RowOf(c).name; }

// Whether a reply of that status carries the session string after it: all do
// but the success reply of a command whose row says it has none.
constexpr bool ReplyHasSession(std::uint8_t status) {
  const CommandRow* row = FindCommandRow(status);
  return !row || !row->Has(kReplyWithoutSession);
}

namespace rows_check {
constexpr bool AscendingCodesAndUniqueNames() {
  for (std::size_t i = 0; i < kCommandRows.size(); ++i) {
    if (i > 0 && kCommandRows[i - 1].code() >= kCommandRows[i].code()) return false;
    for (std::size_t j = i + 1; j < kCommandRows.size(); ++j)
      if (kCommandRows[i].name == kCommandRows[j].name) return false;
  }
  return true;
}
constexpr bool EveryCommandHasItsRow() {
  for (Command c : {Command::OpenSession, Command::ListDataFiles, Command::FetchDataFile, Command::ListProfiles,
                    Command::FetchProfile, Command::ApplyProfileBatch, Command::SetDatabase, Command::StoreProfile,
                    Command::ServerInfo, Command::LockProject, Command::ReleaseLock, Command::StoreDataFile})
    if (!FindCommandRow(Code(c))) return false;
  return true;
}
}  // namespace rows_check

static_assert(rows_check::AscendingCodesAndUniqueNames(), "command rows: codes ascend, names differ");
static_assert(rows_check::EveryCommandHasItsRow(), "command rows: one for every Command");

}  // namespace nxr::server
