/*
 * Reads and writes the small trust state file and walks one pass's signed chain. Begin resets
 * everything a pass keeps. AcceptSignature parses and verifies the signature document, then keeps
 * the manifest's binding and any newer state. Limit, CheckDocument and CheckFile then hold later
 * documents and the assembled file to their bindings. Refuse keeps only the first refusal with its
 * reason. With no keys configured, every check returns Trusted.
 */
#include "agent/engine/TTrustChain.h"

#include <algorithm>
#include <cstdio>

#include "agent/engine/TContentHash.h"
#include "agent/engine/WindowMessages.h"
#include "platform/FileSystem.h"

namespace nxr::engine {
namespace {

// The file must start with exactly this header line, which rfind at position 0 tests as a prefix.
constexpr std::string_view kStateHeader = "nxupd-trust 1\n";

}  // namespace

std::optional<TTrustState> ReadTrustState(const std::string& path) {
  if (!platform::FileExists(path)) return TTrustState{};
  const auto text = platform::ReadRegularFile(path, 256);
  if (!text || text->rfind(kStateHeader, 0) != 0) return std::nullopt;
  TTrustState s;
  unsigned long long seq = 0;
  long long expires = 0;
  char tail = 0;
  // Exactly two conversions are required: any non-blank character after the expiry fills the third
  // %c and makes the result 3, so the file is refused. A file ending right after "expires N\n"
  // yields 2.
  if (std::sscanf(text->c_str() + kStateHeader.size(), "sequence %llu\nexpires %lld\n%c", &seq, &expires, &tail) != 2)
    return std::nullopt;
  s.Sequence = seq;
  s.Expires = expires;
  return s;
}

bool WriteTrustState(const std::string& path, const TTrustState& state) {
  std::string text(kStateHeader);
  text += "sequence " + std::to_string(state.Sequence) + "\nexpires " + std::to_string(state.Expires) + "\n";
  return platform::WriteFileAtomic(path, text);
}

void TTrustChain::Begin(const TTrustKeys& keys, const TTrustState& stored, std::int64_t now) {
  keys_ = keys;
  state_ = stored;
  now_ = now;
  // Begin must run before every pass: without it an earlier pass's refusal, binding or changed
  // flag would carry into the next one.
  changed_ = false;
  manifest_.reset();
  refusal_ = TTrustVerdict::Trusted;
  reason_.clear();
}

TTrustVerdict TTrustChain::Refuse(TTrustVerdict v, std::string why) {
  // Only the first refusal of a pass is kept, so a later one cannot overwrite the reason. The
  // verdict is still returned to each caller.
  if (refusal_ == TTrustVerdict::Trusted) {
    refusal_ = v;
    reason_ = std::move(why);
  }
  return v;
}

TTrustVerdict TTrustChain::RefuseMissingSignature(const std::string& why) {
  // The binding is dropped before the Active test, so a manifest binding from an earlier address
  // never serves a later manifest.
  manifest_.reset();
  if (!Active()) return TTrustVerdict::Trusted;
  return Refuse(TTrustVerdict::Malformed, "no signature document: " + why);
}

TTrustVerdict TTrustChain::AcceptSignature(std::string_view body) {
  manifest_.reset();
  if (!Active()) return TTrustVerdict::Trusted;
  std::string why;
  const auto sig = TSignedManifest::Parse(body, why);
  if (!sig) return Refuse(TTrustVerdict::Malformed, "signature document: " + why);
  const TTrustVerdict v = sig->Verify(keys_, now_, state_.Sequence, why);
  if (v != TTrustVerdict::Trusted) return Refuse(v, "signature document: " + why);
  manifest_ = TBinding{sig->ManifestSize, sig->ManifestHash};
  // Verify refused anything below the stored number.
  if (sig->Sequence > state_.Sequence || sig->Expires != state_.Expires) {
    state_ = TTrustState{sig->Sequence, sig->Expires};
    changed_ = true;
  }
  return TTrustVerdict::Trusted;
}

std::uint64_t TTrustChain::Limit(const std::optional<TBinding>& binding, std::uint64_t unsignedLimit) const {
  if (!Active() || !binding) return unsignedLimit;
  // Example: unsignedLimit 1048576 and a bound size of 300 give 300. An inactive chain or a
  // missing binding keeps the engine's limit.
  return std::min<std::uint64_t>(unsignedLimit, static_cast<std::uint64_t>(binding->Size));
}

TTrustVerdict TTrustChain::CheckDocument(const std::string& what, const std::optional<TBinding>& binding,
                                         std::string_view body) {
  if (!Active()) return TTrustVerdict::Trusted;
  if (!binding) return Refuse(TTrustVerdict::Unbound, what + ": the document above binds no size and hash for it");
  if (!binding->Matches(static_cast<std::int64_t>(body.size()), TContentHash::Of(body)))
    return Refuse(TTrustVerdict::Mismatch,
                  what + (static_cast<std::int64_t>(body.size()) == binding->Size
                              ? std::string(": its hash is not the signed one")
                              : ": " + std::to_string(body.size()) + " bytes, not the signed " +
                                    std::to_string(binding->Size)));
  return TTrustVerdict::Trusted;
}

TTrustVerdict TTrustChain::CheckFile(const std::string& what, const std::optional<TBinding>& binding,
                                     std::int64_t size, const std::string& hash) {
  if (!Active()) return TTrustVerdict::Trusted;
  if (!binding) return Refuse(TTrustVerdict::Unbound, what + ": the manifest binds no size and hash for it");
  if (!binding->Matches(size, hash))
    return Refuse(TTrustVerdict::Mismatch, what + ": the assembled file differs from the signed size and hash");
  return TTrustVerdict::Trusted;
}

std::int32_t StateCodeOf(TTrustVerdict v) {
  switch (v) {
    case TTrustVerdict::Trusted:
    // Trusted and NoState have no code of their own and report the generic error. Mismatch and
    // Unbound share one code.
    case TTrustVerdict::NoState: return kStateError;
    case TTrustVerdict::Malformed: return kStateUnsigned;
    case TTrustVerdict::UnknownKey: return kStateUnknownKey;
    case TTrustVerdict::BadSignature: return kStateBadSignature;
    case TTrustVerdict::Rollback: return kStateRollback;
    case TTrustVerdict::Expired: return kStateExpired;
    case TTrustVerdict::Mismatch:
    case TTrustVerdict::Unbound: return kStateMismatch;
  }
  // Reached only for a value outside the listed enumerators.
  return kStateError;
}

}  // namespace nxr::engine
