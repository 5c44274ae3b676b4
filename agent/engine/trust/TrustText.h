#pragma once
// The line grammar the trust documents share (the signature document,
// TSignedManifest.h; the root document, TRootDocument.h; the trust state,
// TTrustState.h): ASCII lines ending in "\n", each "word value", numbers in
// decimal without sign or leading zeros, moments as yyyy-mm-ddThh:mm:ssZ,
// and the signature lines that end the two signed documents.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/trust/TTrustKeys.h"

namespace nxr::engine {

// The most signatures one signed document carries.
inline constexpr std::size_t kMaxSignatures = 16;
// A clock this far behind a publication's issue time is still taken as
// right: publishers' and agents' clocks are never exactly the same.
inline constexpr std::int64_t kClockSlackSeconds = 3600;

struct TSignature {
  std::string KeyId;  // 16 hex digits (TTrustKeys.h)
  std::array<unsigned char, 64> Bytes{};
};

// "yyyy-mm-ddThh:mm:ssZ" for seconds since 1970 UTC, and back (nullopt when
// the text is not a real moment in that exact form).
std::string FormatUtc(std::int64_t seconds);
std::optional<std::int64_t> ParseUtc(std::string_view text);

// A decimal number without sign or leading zeros, at most max.
std::optional<std::uint64_t> ParseCount(std::string_view s, std::uint64_t max);
bool IsKeyId(std::string_view s);
// A site name: 1..64 of A-Z a-z 0-9 . _ -, starting with a letter or digit.
bool IsSiteName(std::string_view s);

// Reads one document line by line; every call takes one complete line.
class TLineReader {
 public:
  explicit TLineReader(std::string_view text) : rest_(text) {}
  // The next line (without "\n"); false when no complete line is left.
  bool Next(std::string_view& line);
  // The value of the next line when it is "word value"; nullopt otherwise
  // (the line is taken either way).
  std::optional<std::string_view> Field(std::string_view word);
  // Whether the next line starts with "word " (nothing is taken).
  bool PeekWord(std::string_view word) const;
  bool AtEnd() const { return rest_.empty(); }
  // What is not taken yet.
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// "signature <key id> <base64>\n" for each signature.
std::string SignatureLines(const std::vector<TSignature>& signatures);
// Reads the signature lines that end a document (at least one, at most
// kMaxSignatures, nothing after them); false with why otherwise.
bool ReadSignatureLines(TLineReader& in, std::vector<TSignature>& out, std::string& why);

// Ed25519 signatures of text by keys: how many distinct keys of `keys`
// signed it validly (one key counts once however often it signed), and the
// id of a listed key whose signature did not match (empty: none).
struct TSignatureCount {
  std::size_t Valid = 0;
  std::string BadKeyId;
};
TSignatureCount CountSignatures(std::string_view text, const std::vector<TSignature>& signatures,
                                const TTrustKeys& keys);
// The signature of text by a secret key (64 bytes, libsodium's form).
TSignature SignText(std::string_view text, const unsigned char* secretKey, const TTrustKey& publicKey);

}  // namespace nxr::engine
