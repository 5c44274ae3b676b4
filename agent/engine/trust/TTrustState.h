#pragma once
// What an installation remembers of the signed chain between passes, in its
// trust state file (a folder only the agent writes; Locations.TrustStateFile):
//
//   nxupd-trust 2
//   root <version>        the root it trusts (0: its configured keys)
//   site <name>|-         the site it accepted; "-" before the first one
//   sequence <n>          the highest publication accepted under that root
//   issued <seconds>      the latest issue time accepted (since 1970 UTC)
//   expires <seconds>     the expiry of the last signature accepted
//   <the root document of that version, when it is not 0>
//
// The file is read strictly: anything else, a file that is not a regular
// file of the agent's own that nobody else may write, or one larger than the
// bound, is refused (the pass fails; nothing is reset). Files of the first
// form ("nxupd-trust 1": sequence and expires) are read as root 0.
#include <cstdint>
#include <optional>
#include <string>

namespace nxr::engine {

inline constexpr std::size_t kMaxTrustStateBytes = 16384;

struct TTrustState {
  std::uint64_t RootVersion = 0;
  std::string Site;
  std::uint64_t Sequence = 0;
  std::int64_t Issued = 0;
  std::int64_t Expires = 0;  // 0: none accepted yet
  std::string RootDocument;  // the trusted root's document; empty for version 0

  std::string Text() const;
  static std::optional<TTrustState> Parse(std::string_view text, std::string& why);
};

// Reads the trust state file: a missing file is the empty state; nullopt,
// with why, when it cannot be taken (see above).
// requireOwn false: for tools that show another account's state (the file
// must still be a regular file within the bound).
std::optional<TTrustState> ReadTrustState(const std::string& path, std::string& why, bool requireOwn = true);
// Replaces the file and forces it to the disk; false when that failed.
bool WriteTrustState(const std::string& path, const TTrustState& state);

}  // namespace nxr::engine
