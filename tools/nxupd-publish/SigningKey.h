#pragma once
// A publisher's Ed25519 key (a signing key of the site, or a root key that
// signs root documents).
//
// A key file is ASCII lines ending in "\n", in one of two forms:
//
//   nxupd-secret-key 1              unencrypted (for automation)
//   <base64 of the 64-byte secret key: seed and public key, as libsodium keeps them>
//
//   nxupd-secret-key 2              encrypted with a passphrase (the default)
//   public <base64 of the 32-byte public key>
//   kdf argon2id13 <opslimit> <memlimit>
//   salt <base64 of 16 bytes>
//   nonce <base64 of 24 bytes>
//   secret <base64 of the secret key sealed with crypto_secretbox_easy>
//
// The second form's box key is crypto_pwhash (Argon2id 1.3) of the
// passphrase with that salt and those limits; its public key stays in clear
// so that the public key can be shown without the passphrase. A key file is
// created for its owner alone (Linux: mode 0600; Windows: the owner, the
// system and administrators) under a temporary name and renamed into place
// only when complete, and never replaces anything. Reading one refuses a
// file of another account or one that others may write (Linux: also one
// that others may read; on Windows the platform seam tells writers only).
// The secret never appears in a
// message, a log or a command line: tools take the key file's path, and every
// copy of the secret or the passphrase in memory is zeroed.
#include <array>
#include <string>
#include <string_view>

#include "agent/engine/trust/TTrustKeys.h"
#include "agent/engine/trust/TrustText.h"
#include "tools/nxupd-publish/Passphrase.h"

namespace nxr::tools {

class TSigningKey {
 public:
  ~TSigningKey();
  TSigningKey(const TSigningKey&) = delete;
  TSigningKey& operator=(const TSigningKey&) = delete;
  TSigningKey(TSigningKey&& other) noexcept;

  static TSigningKey Generate();
  // Reads a key file of either form; an encrypted one takes its passphrase
  // from source (the terminal by default). KeyError (never showing the
  // file's content) when it is missing, not a key file, open to others, or
  // the passphrase does not open it.
  static TSigningKey Load(const std::string& path, const PassphraseSource& source = {});
  // Whether the key file is of the encrypted form (KeyError as Load when it
  // is no key file at all).
  static bool IsEncrypted(const std::string& path);
  // The public key of a key file; needs no passphrase.
  static engine::TTrustKey ReadPublic(const std::string& path);

  // Creates the key file, unencrypted (form 1) or sealed with passphrase
  // (form 2); KeyError when anything is at the path already or it cannot be
  // written whole (nothing is left at the path then).
  void Save(const std::string& path) const;
  void SaveEncrypted(const std::string& path, const TPassphrase& passphrase) const;

  const engine::TTrustKey& Public() const { return public_; }
  engine::TSignature Sign(std::string_view text) const;

 private:
  TSigningKey() = default;
  std::array<unsigned char, 64> secret_{};
  engine::TTrustKey public_;
};

}  // namespace nxr::tools
