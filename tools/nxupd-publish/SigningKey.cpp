#include "tools/nxupd-publish/SigningKey.h"

#include <sodium.h>

#include <cstdio>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "agent/engine/TContentHash.h"
#include "platform/FileSystem.h"

namespace nxr::tools {
namespace {
constexpr std::string_view kKeyHeader = "nxupd-secret-key 1\n";
constexpr std::size_t kEncoded = sodium_base64_ENCODED_LEN(64, sodium_base64_VARIANT_ORIGINAL);
}  // namespace

TSigningKey::~TSigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

TSigningKey::TSigningKey(TSigningKey&& other) noexcept : secret_(other.secret_), public_(other.public_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

TSigningKey TSigningKey::Generate() {
  engine::InitSodium();
  TSigningKey key;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(pk, key.secret_.data());
  key.public_ = engine::TTrustKey::FromBytes(pk);
  return key;
}

TSigningKey TSigningKey::Load(const std::string& path) {
  engine::InitSodium();
#ifndef _WIN32
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
  {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    throw KeyError("the key file " + path + " may be read or written by others (mode " + mode +
                   "); make it its owner's alone: chmod 600 " + path);
  }
#endif
  auto text = platform::ReadRegularFile(path, 1024);
  if (!text) throw KeyError("cannot read the key file " + path);
  TSigningKey key;
  const std::string_view t(*text);
  const bool ok = t.substr(0, kKeyHeader.size()) == kKeyHeader && t.size() == kKeyHeader.size() + kEncoded &&
                  t.back() == '\n' &&
                  engine::DecodeBase64Exact(t.substr(kKeyHeader.size(), kEncoded - 1), key.secret_.data(),
                                            key.secret_.size());
  sodium_memzero(text->data(), text->size());
  if (!ok) throw KeyError(path + " is not a signing key file of nxupd-publish");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(pk, key.secret_.data());
  key.public_ = engine::TTrustKey::FromBytes(pk);
  return key;
}

void TSigningKey::Save(const std::string& path) const {
  std::string text(kKeyHeader);
  char b64[kEncoded];
  sodium_bin2base64(b64, sizeof b64, secret_.data(), secret_.size(), sodium_base64_VARIANT_ORIGINAL);
  text += b64;
  text += '\n';
  sodium_memzero(b64, sizeof b64);
  try {
    platform::File f(path, platform::File::Mode::CreateSecret);
    f.Write(text.data(), text.size());
    f.Flush();
    f.Close();
  } catch (const platform::FileError& e) {
    sodium_memzero(text.data(), text.size());
    throw KeyError(std::string("cannot create the key file: ") + e.what());
  }
  sodium_memzero(text.data(), text.size());
}

engine::TSignature TSigningKey::Sign(std::string_view text) const {
  engine::TSignature s;
  s.KeyId = public_.Id;
  crypto_sign_detached(s.Bytes.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       secret_.data());
  return s;
}

}  // namespace nxr::tools
