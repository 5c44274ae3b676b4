#pragma once
// The outcome of the last pass, for people and monitoring systems:
// "passoutcome.log" beside the download state record in the upgrades folder.
//
// The 32-byte record ("downloadstate.log") keeps its format for its readers;
// it has no room for the cause of a failure, the time of the last success or
// the updates a pass left missing. This text file carries them. Every pass
// that ends writes both: the record first, then this file (RewriteSmallFile,
// so a reader sees the old file or the new one, never a mix).
//
// Format (UTF-8, one "name=value" a line, unknown names ignored, at most
// kMaxPassRecordBytes):
//   # nxupd pass outcome 1
//   ended=<seconds since 1970 UTC>
//   state=<state code of downloadstate.log>
//   outcome=<PassOutcomeText(state)>
//   cause=<the exact cause of a failure; absent on success>
//   updates_in_place=<ids the pass found or put in place, blank-separated>
//   updates_missing=<ids listed newer than the installation and not in place>
//   last_success=<seconds since 1970 UTC of the last pass that ended in 0 or 2>
//   last_success_state=<its state>
// A success (state 0 or 2) sets last_success to its own end; any other
// outcome carries over the last success of the file it replaces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nxr::engine {

inline constexpr std::string_view kPassRecordName = "passoutcome.log";
inline constexpr std::string_view kPassRecordHeader = "# nxupd pass outcome 1";
inline constexpr std::uint64_t kMaxPassRecordBytes = 64 * 1024;

struct TPassRecord {
  std::int64_t Ended = 0;
  std::int32_t State = 0;
  std::string Outcome;
  std::string Cause;
  std::vector<std::int32_t> InPlace;
  std::vector<std::int32_t> Missing;
  std::int64_t LastSuccess = 0;  // 0: none known
  std::int32_t LastSuccessState = 0;
};

// The short text of a final state ("all updates in place", "no server
// reachable", "refused: the signature has expired", ...), as nxupd-pass's
// outcome line and the status command show it.
std::string PassOutcomeText(std::int32_t state);
// Whether a final state is a success (0 nothing new, 2 all in place).
bool IsSuccessState(std::int32_t state);
// A final state: anything but progress (1).
bool IsFinalState(std::int32_t state);

std::string PassRecordText(const TPassRecord& record);
// nullopt when the header is missing or a known value is malformed.
std::optional<TPassRecord> ParsePassRecord(std::string_view text);

// The path of the pass record beside a download state record's path.
std::string PassRecordPathFor(const std::string& downloadStateFile);

// Reads the record at path (a regular file, bounded); nullopt with `why`.
std::optional<TPassRecord> ReadPassRecord(const std::string& path, std::string& why);

// Writes the outcome of a pass that ended in `state` beside the download
// state record at `downloadStateFile`, keeping the last success of the file
// it replaces. Control characters in the cause become blanks. False on
// failure (the record itself is written already).
bool RecordPassOutcome(const std::string& downloadStateFile, std::int32_t state, const std::string& cause,
                       const std::vector<std::int32_t>& inPlace = {},
                       const std::vector<std::int32_t>& missing = {});

}  // namespace nxr::engine
