#pragma once
// A publisher's Ed25519 signing key.
//
// The key file holds two lines, "nxupd-secret-key 1" and the 64 bytes of the
// secret key (seed and public key, as libsodium keeps them) in base64; it is
// created for its owner alone (Linux: mode 0600) and never replaced. The
// secret never appears in a message, a log or a command line: tools take
// the key file's path.
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/engine/TSignedManifest.h"
#include "agent/engine/TTrustKeys.h"

namespace nxr::tools {

struct KeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class TSigningKey {
 public:
  ~TSigningKey();
  TSigningKey(const TSigningKey&) = delete;
  TSigningKey& operator=(const TSigningKey&) = delete;
  TSigningKey(TSigningKey&& other) noexcept;

  static TSigningKey Generate();
  // Reads a key file; KeyError (never showing the file's content) when it is
  // missing, not a key file, or (Linux) readable or writable by others.
  static TSigningKey Load(const std::string& path);
  // Creates the key file; KeyError when anything is at the path already.
  void Save(const std::string& path) const;

  const engine::TTrustKey& Public() const { return public_; }
  engine::TSignature Sign(std::string_view text) const;

 private:
  TSigningKey() = default;
  std::array<unsigned char, 64> secret_{};
  engine::TTrustKey public_;
};

}  // namespace nxr::tools
