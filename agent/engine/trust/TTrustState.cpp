/*
 * Converts the trust state between TTrustState and its text, and between that text and a file.
 * Text always writes the second header form. Parse reads both forms, taking only sequence and
 * expires from the first and leaving root, site and issued at zero or empty. ReadTrustState loads
 * the whole bounded file and passes it to Parse, and WriteTrustState stores Text whole.
 */
#include "agent/engine/trust/TTrustState.h"

#include "agent/engine/trust/TrustText.h"
#include "platform/FileSystem.h"

namespace nxr::engine {
namespace {

constexpr std::string_view kHeader1 = "nxupd-trust 1";
constexpr std::string_view kHeader2 = "nxupd-trust 2";

// A signed decimal number of seconds: "0", or an optional "-" and digits
// without leading zeros.
std::optional<std::int64_t> ParseSeconds(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  // The INT64_MAX bound keeps the negation below in range. "-0" is refused, so zero is only ever
  // "0". "-12" gives -12, while "-" and "-012" fail in ParseCount.
  const auto v = ParseCount(s, static_cast<std::uint64_t>(INT64_MAX));
  if (!v || (negative && *v == 0)) return std::nullopt;
  return negative ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v);
}

}  // namespace

std::string TTrustState::Text() const {
  std::string out(kHeader2);
  out += "\nroot " + std::to_string(RootVersion);
  // An empty Site is written as "-", which Parse reads back as empty; the root document follows
  // the expires line unchanged.
  out += "\nsite " + (Site.empty() ? std::string("-") : Site);
  out += "\nsequence " + std::to_string(Sequence);
  out += "\nissued " + std::to_string(Issued);
  out += "\nexpires " + std::to_string(Expires) + "\n";
  out += RootDocument;
  return out;
}

std::optional<TTrustState> TTrustState::Parse(std::string_view text, std::string& why) {
  TLineReader in(text);
  TTrustState s;
  auto fail = [&](std::string t) {
    why = std::move(t);
    return std::nullopt;
  };
  std::string_view line;
  if (!in.Next(line) || (line != kHeader1 && line != kHeader2)) return fail("not a trust state file");
  // Field takes a line whether it matches or not, so the field lines must come in exactly this
  // order.
  const bool first = line == kHeader1;
  std::optional<std::string_view> f;
  if (!first) {
    if (!(f = in.Field("root"))) return fail("no root line");
    const auto root = ParseCount(*f, static_cast<std::uint64_t>(INT64_MAX));
    if (!root) return fail("root is not a version number");
    s.RootVersion = *root;
    if (!(f = in.Field("site")) || (*f != "-" && !IsSiteName(*f))) return fail("no site line");
    if (*f != "-") s.Site = std::string(*f);
  }
  if (!(f = in.Field("sequence"))) return fail("no sequence line");
  const auto seq = ParseCount(*f, static_cast<std::uint64_t>(INT64_MAX));
  if (!seq) return fail("sequence is not a number from 0 to 2^63-1");
  s.Sequence = *seq;
  std::optional<std::int64_t> t;
  if (!first) {
    if (!(f = in.Field("issued")) || !(t = ParseSeconds(*f))) return fail("no issued line");
    s.Issued = *t;
  }
  if (!(f = in.Field("expires")) || !(t = ParseSeconds(*f))) return fail("no expires line");
  s.Expires = *t;
  const std::string_view rest = in.Rest();
  // Root 0 has no document, so nothing may follow the expires line. For any other root, everything
  // left, newlines included, is the root document and must not be empty.
  if (first || s.RootVersion == 0) {
    if (!in.AtEnd()) return fail("text after the last line");
  } else {
    if (rest.empty()) return fail("no root document for root " + std::to_string(s.RootVersion));
    s.RootDocument = std::string(rest);
  }
  return s;
}

std::optional<TTrustState> ReadTrustState(const std::string& path, std::string& why, bool requireOwn) {
  std::string text;
  try {
    platform::File file(path, platform::File::Mode::ReadRegular);
    if (requireOwn && !file.OwnedPrivately()) {
      why = "it belongs to another account or others may write it";
      return std::nullopt;
    }
    // The size is checked before the buffer is made, so a file over the bound is never loaded, and
    // a short read is refused rather than parsed.
    const std::uint64_t size = file.Size();
    if (size > kMaxTrustStateBytes) {
      why = "larger than " + std::to_string(kMaxTrustStateBytes) + " bytes";
      return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(size));
    if (size && file.Read(text.data(), text.size()) != text.size()) {
      why = "cannot be read";
      return std::nullopt;
    }
  } catch (const platform::FileError& e) {
    // Only an open failure with no entry of any kind at the path means there is no state yet,
    // giving the default state with Expires 0. Any other failure puts the exception's text in why.
    if (!platform::FileExists(path) && !platform::DirectoryExists(path)) {
      // Nothing there (not a link to nowhere either: that is refused below).
      std::string probeWhy;
      if (!platform::PathPresent(path)) return TTrustState{};
    }
    why = e.what();
    return std::nullopt;
  }
  return TTrustState::Parse(text, why);
}

bool WriteTrustState(const std::string& path, const TTrustState& state) {
  // Its reader refuses a file that others may write, whatever umask the
  // service was given.
  return platform::WriteOwnFileAtomic(path, state.Text());
}

}  // namespace nxr::engine
