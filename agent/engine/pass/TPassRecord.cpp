/*
 * Writes and reads the pass outcome record, a small text file beside the download state file: a
 * header line followed by name=value lines. RecordPassOutcome reads the previous record only to
 * carry its last-success fields forward, fills the rest from the pass that is ending, and rewrites
 * the file. ReadPassRecord and ParsePassRecord read the file back. They reject text without the
 * header line or a convertible state line. Free text is flattened to one line, so no value can add
 * lines of its own.
 */
#include "agent/engine/pass/TPassRecord.h"

#include <charconv>
#include <ctime>

#include "agent/engine/store/StateFiles.h"
#include "agent/engine/WindowMessages.h"
#include "platform/FileSystem.h"

namespace nxr::engine {

// Any code not listed here, including unknown ones, gets the closing default text.
std::string PassOutcomeText(std::int32_t state) {
  switch (state) {
    case kStateError: return "the pass failed";
    case kStateNothing: return "nothing new to download";
    case kStateProgress: return "a pass is running";
    case kStateAllInPlace: return "all updates in place";
    case kStateCancelled: return "cancelled";
    case kStateNoRegistry: return "registry values missing";
    case kStateNoServer: return "no server reachable";
    case kStatePartly: return "some updates could not be downloaded";
    case kStateUnsigned: return "refused: the site is not signed";
    case kStateUnknownKey: return "refused: not signed by a trusted key";
    case kStateBadSignature: return "refused: the signature does not match";
    case kStateRollback: return "refused: older than a publication already accepted";
    case kStateExpired: return "refused: the signature has expired";
    case kStateMismatch: return "refused: a document or file differs from what the signature binds";
    case kStateCertificate: return "refused: the server's certificate";
    case kStateWrongSite: return "refused: documents of another site";
    case kStateClock: return "refused: this computer's clock is behind the site";
    default: return "the pass ended without an outcome";
  }
}

bool IsSuccessState(std::int32_t state) { return state == kStateNothing || state == kStateAllInPlace; }

// Only kStateProgress is not final, so an unknown code counts as final.
bool IsFinalState(std::int32_t state) { return state != kStateProgress; }

namespace {

// Control bytes, line breaks and DEL become spaces, so a cause holding a line break cannot start a
// name=value line of its own. Bytes from 0x80 up are kept, so UTF-8 text survives.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

// Space-separated ids; an empty vector gives an empty value, as in "updates_missing=".
std::string Ids(const std::vector<std::int32_t>& ids) {
  std::string out;
  for (std::int32_t id : ids) {
    if (!out.empty()) out += ' ';
    out += std::to_string(id);
  }
  return out;
}

// Accepts only the whole text as one number in range. Empty text, a trailing byte as in "12x",
// leading blanks or a plus sign, and overflow all fail.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end && !text.empty();
}

// Splits on single spaces and passes over the empty pieces that doubled or trailing spaces leave.
// Example: "3  7 " gives 3 and 7. A single piece that does not convert fails the whole value.
bool ParseIds(std::string_view text, std::vector<std::int32_t>& out) {
  out.clear();
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    const std::string_view one = text.substr(0, blank);
    std::int32_t id = 0;
    if (!one.empty()) {
      if (!ParseNumber(one, id)) return false;
      out.push_back(id);
    }
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  return true;
}

}  // namespace

// The cause line is written only when there is a cause. The ids lines are always written, even
// when empty.
std::string PassRecordText(const TPassRecord& r) {
  std::string out(kPassRecordHeader);
  out += "\nended=" + std::to_string(r.Ended);
  out += "\nstate=" + std::to_string(r.State);
  out += "\noutcome=" + OneLine(r.Outcome);
  if (!r.Cause.empty()) out += "\ncause=" + OneLine(r.Cause);
  out += "\nupdates_in_place=" + Ids(r.InPlace);
  out += "\nupdates_missing=" + Ids(r.Missing);
  out += "\nlast_success=" + std::to_string(r.LastSuccess);
  out += "\nlast_success_state=" + std::to_string(r.LastSuccessState);
  out += "\n";
  return out;
}

// The first line must be the header, with a CR stripped first. Blank lines and lines starting with
// # are skipped, and a line without '=' rejects the record. Names it does not know are ignored,
// and a repeated name overrides the earlier one. The value runs from the first '=', so a cause may
// itself hold '='.
std::optional<TPassRecord> ParsePassRecord(std::string_view text) {
  TPassRecord r;
  bool first = true;
  bool sawState = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Stripping the CR accepts files with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != kPassRecordHeader) return std::nullopt;
      first = false;
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    bool ok = true;
    if (name == "ended")
      ok = ParseNumber(value, r.Ended);
    else if (name == "state")
      ok = sawState = ParseNumber(value, r.State);
    else if (name == "outcome")
      r.Outcome = value;
    else if (name == "cause")
      r.Cause = value;
    else if (name == "updates_in_place")
      ok = ParseIds(value, r.InPlace);
    else if (name == "updates_missing")
      ok = ParseIds(value, r.Missing);
    else if (name == "last_success")
      ok = ParseNumber(value, r.LastSuccess);
    else if (name == "last_success_state")
      ok = ParseNumber(value, r.LastSuccessState);
    if (!ok) return std::nullopt;
  }
  // Empty text never clears first, so it is rejected like text that has no state line.
  if (first || !sawState) return std::nullopt;
  return r;
}

std::string PassRecordPathFor(const std::string& downloadStateFile) {
  // The record sits in the directory of the state file, separator included. A path with no
  // separator gives the bare record name.
  const std::size_t slash = downloadStateFile.find_last_of("/\\");
  return (slash == std::string::npos ? std::string() : downloadStateFile.substr(0, slash + 1)) +
         std::string(kPassRecordName);
}

// why is set on each failure and left as it was on success.
std::optional<TPassRecord> ReadPassRecord(const std::string& path, std::string& why) {
  if (!platform::FileExists(path)) {
    why = "no pass has recorded its outcome yet (" + path + " does not exist)";
    return std::nullopt;
  }
  const auto text = platform::ReadRegularFile(path, kMaxPassRecordBytes);
  if (!text) {
    why = path + " cannot be read (not a regular file, no right to read it, or too large)";
    return std::nullopt;
  }
  auto r = ParsePassRecord(*text);
  if (!r) why = path + " is not a pass outcome record";
  return r;
}

bool RecordPassOutcome(const std::string& downloadStateFile, std::int32_t state, const std::string& cause,
                       const std::vector<std::int32_t>& inPlace, const std::vector<std::int32_t>& missing) {
  if (downloadStateFile.empty() || !IsFinalState(state)) return false;
  try {
    const std::string path = PassRecordPathFor(downloadStateFile);
    TPassRecord r;
    std::string why;
    // Only the last-success fields come from the previous record. When that record is missing or
    // unreadable, they start from TPassRecord's defaults.
    if (const auto before = ReadPassRecord(path, why)) {
      r.LastSuccess = before->LastSuccess;
      r.LastSuccessState = before->LastSuccessState;
    }
    r.Ended = static_cast<std::int64_t>(std::time(nullptr));
    r.State = state;
    r.Outcome = PassOutcomeText(state);
    // Only a pass that did not succeed keeps a cause. A success also moves last_success to this
    // pass's end time.
    if (!IsSuccessState(state)) r.Cause = cause;
    r.InPlace = inPlace;
    r.Missing = missing;
    if (IsSuccessState(state)) {
      r.LastSuccess = r.Ended;
      r.LastSuccessState = state;
    }
    // Any exception on the way is reported as false, like a failed write.
    return RewriteSmallFile(path, PassRecordText(r));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace nxr::engine
