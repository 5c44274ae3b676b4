#pragma once
// The codes of a pass's outcome, as the download state record and the
// upgrade command file carry them: the engine's vocabulary from the trust
// chain's verdicts up to the tray's texts.
#include <cstdint>

namespace nxr::engine {

// States of the download state record ("downloadstate.log").
constexpr std::int32_t kStateError = -1;
constexpr std::int32_t kStateNothing = 0;
constexpr std::int32_t kStateProgress = 1;
constexpr std::int32_t kStateAllInPlace = 2;
constexpr std::int32_t kStateCancelled = 3;
constexpr std::int32_t kStateNoRegistry = 4;
constexpr std::int32_t kStateNoServer = 5;
constexpr std::int32_t kStatePartly = 6;
// With trusted keys configured (TTrustChain.h): the pass refused what the
// site served. Each has its own code.
constexpr std::int32_t kStateUnsigned = 7;      // no signature document, or not one
constexpr std::int32_t kStateUnknownKey = 8;    // not signed by a configured key
constexpr std::int32_t kStateBadSignature = 9;  // the signature does not match
constexpr std::int32_t kStateRollback = 10;     // older than a publication already accepted
constexpr std::int32_t kStateExpired = 11;      // the signature has expired
constexpr std::int32_t kStateMismatch = 12;     // a document or file differs from what the signature binds
// https: the server's certificate was refused (untrusted, another host name, expired).
constexpr std::int32_t kStateCertificate = 13;
// Signed updates again: documents of another site than the one this agent
// takes, and a clock behind what the site issued.
constexpr std::int32_t kStateWrongSite = 14;
constexpr std::int32_t kStateClock = 15;

// The upgrade command file ("upgradecomm.log"): a pass is over.
constexpr std::uint16_t kUpgradeCommandWord = 0x55AD;
constexpr std::int32_t kUpgradeCommandPassOver = 251;

}  // namespace nxr::engine
