#include "tools/nxupd-publish/SigningKey.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "agent/engine/trust/TContentHash.h"
#include "platform/FileSystem.h"

namespace nxr::tools {
namespace {

constexpr std::string_view kHeader1 = "nxupd-secret-key 1\n";
constexpr std::string_view kHeader2 = "nxupd-secret-key 2";
constexpr std::size_t kSecretBytes = 64;
constexpr std::size_t kEncoded = sodium_base64_ENCODED_LEN(kSecretBytes, sodium_base64_VARIANT_ORIGINAL);
constexpr std::size_t kSealedBytes = kSecretBytes + crypto_secretbox_MACBYTES;
constexpr std::size_t kMaxKeyFileBytes = 1024;

// The key derivation of new encrypted key files. MODERATE (3 passes over
// 256 MiB, about a second), not INTERACTIVE (64 MiB): a key file is opened
// once per command, not per request, so the second is cheap, while a
// stolen key file (a backup, an offline copy) can be attacked for as long
// as the thief likes, and four times the memory per guess weighs on that
// far more. SENSITIVE (1 GiB) would fail on small publishing machines and
// CI runners. Files keep their own limits, so this can change later.
constexpr unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_MODERATE;
constexpr std::size_t kMemLimit = crypto_pwhash_MEMLIMIT_MODERATE;

// Bytes of a secret held in a fixed buffer, zeroed when it goes.
template <std::size_t N>
struct SecretBuffer {
  std::array<char, N> bytes{};
  std::size_t size = 0;
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
  std::string_view View() const { return {bytes.data(), size}; }
  void Append(std::string_view s) {
    if (s.size() > N - size) throw KeyError("a key file's text does not fit its buffer");
    std::memcpy(bytes.data() + size, s.data(), s.size());
    size += s.size();
  }
};

struct Wiped {
  unsigned char* data;
  std::size_t size;
  ~Wiped() { sodium_memzero(data, size); }
};

std::string Base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string NotAKeyFile(const std::string& path) { return path + " is not a key file of nxupd-publish"; }

// Reads the whole key file into out, refusing one that others may read or
// write.
void ReadKeyFile(const std::string& path, SecretBuffer<kMaxKeyFileBytes>& out) {
  engine::InitSodium();
  try {
    platform::File f(path, platform::File::Mode::ReadRegular);
    if (!f.OwnedSecretly())
      throw KeyError("the key file " + path +
                     " belongs to another account or may be read or written by others; make it its owner's alone"
#ifndef _WIN32
                     " (chmod 600 " + path + ")"
#endif
      );
    const std::uint64_t size = f.Size();
    if (size > kMaxKeyFileBytes) throw KeyError(NotAKeyFile(path));
    out.size = f.Read(out.bytes.data(), static_cast<std::size_t>(size));
    f.Close();
  } catch (const platform::FileError&) {
    throw KeyError("cannot read the key file " + path);
  }
}

// The fields of an encrypted key file.
struct Sealed {
  engine::TTrustKey Public;
  unsigned long long Ops = 0;
  std::size_t Mem = 0;
  std::array<unsigned char, crypto_pwhash_SALTBYTES> Salt{};
  std::array<unsigned char, crypto_secretbox_NONCEBYTES> Nonce{};
  std::array<unsigned char, kSealedBytes> Box{};
};

std::optional<Sealed> ParseSealed(std::string_view text) {
  engine::TLineReader in(text);
  std::string_view line;
  if (!in.Next(line) || line != kHeader2) return std::nullopt;
  Sealed s;
  auto f = in.Field("public");
  const auto pub = f ? engine::TTrustKey::Decode(*f) : std::nullopt;
  if (!pub || f->size() != 44) return std::nullopt;
  s.Public = *pub;
  constexpr std::string_view kKdf = "argon2id13 ";
  f = in.Field("kdf");
  if (!f || f->substr(0, kKdf.size()) != kKdf) return std::nullopt;
  const std::string_view limits = f->substr(kKdf.size());
  const std::size_t cut = limits.find(' ');
  if (cut == std::string_view::npos) return std::nullopt;
  // Limits a file may ask for: libsodium's from its least to its most
  // costly setting, so that no file makes the tool take unbounded memory.
  const auto ops = engine::ParseCount(limits.substr(0, cut), crypto_pwhash_OPSLIMIT_SENSITIVE);
  const auto mem = engine::ParseCount(limits.substr(cut + 1), crypto_pwhash_MEMLIMIT_SENSITIVE);
  if (!ops || !mem || *ops < crypto_pwhash_OPSLIMIT_MIN || *mem < crypto_pwhash_MEMLIMIT_MIN) return std::nullopt;
  s.Ops = *ops;
  s.Mem = static_cast<std::size_t>(*mem);
  auto bytes = [&](std::string_view word, unsigned char* out, std::size_t size) {
    const auto v = in.Field(word);
    return v && v->size() == sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL) - 1 &&
           engine::DecodeBase64Exact(*v, out, size);
  };
  if (!bytes("salt", s.Salt.data(), s.Salt.size()) || !bytes("nonce", s.Nonce.data(), s.Nonce.size()) ||
      !bytes("secret", s.Box.data(), s.Box.size()) || !in.AtEnd())
    return std::nullopt;
  return s;
}

// The box key for a passphrase; KeyError when libsodium cannot have the
// memory.
void DeriveKey(const TPassphrase& passphrase, const Sealed& s, unsigned char* key) {
  if (crypto_pwhash(key, crypto_secretbox_KEYBYTES, passphrase.Data(), passphrase.Size(), s.Salt.data(), s.Ops,
                    s.Mem, crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw KeyError("cannot derive the key from the passphrase: " + std::to_string(s.Mem >> 20) +
                   " MiB of memory are needed");
}

// Writes text as a new file at path: under a temporary name, owner-only,
// then renamed into place without replacing anything. Nothing is left
// behind on failure.
void CreateKeyFile(const std::string& path, std::string_view text) {
  if (platform::PathPresent(path)) throw KeyError("cannot create the key file: " + path + " exists already");
  unsigned char tag[8];
  randombytes_buf(tag, sizeof tag);
  char hex[2 * sizeof tag + 1];
  sodium_bin2hex(hex, sizeof hex, tag, sizeof tag);
  const std::string temp = path + ".~" + hex + ".part";
  try {
    platform::File f(temp, platform::File::Mode::CreateSecret);
    try {
      f.Write(text.data(), text.size());
      f.Flush();
      f.Close();
    } catch (const platform::FileError&) {
      platform::RemoveFile(temp);
      throw;
    }
  } catch (const platform::FileError& e) {
    throw KeyError(std::string("cannot create the key file: ") + e.what());
  }
  if (!platform::RenameNoReplace(temp, path)) {
    platform::RemoveFile(temp);
    throw KeyError("cannot create the key file: " + path + " exists already or cannot be made");
  }
}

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

bool TSigningKey::IsEncrypted(const std::string& path) {
  SecretBuffer<kMaxKeyFileBytes> text;
  ReadKeyFile(path, text);
  const std::string_view t = text.View();
  if (t.substr(0, kHeader1.size()) == kHeader1) return false;
  if (t.substr(0, kHeader2.size() + 1) == std::string(kHeader2) + "\n") return true;
  throw KeyError(NotAKeyFile(path));
}

engine::TTrustKey TSigningKey::ReadPublic(const std::string& path) {
  SecretBuffer<kMaxKeyFileBytes> text;
  ReadKeyFile(path, text);
  if (const auto sealed = ParseSealed(text.View())) return sealed->Public;
  return Load(path).Public();
}

TSigningKey TSigningKey::Load(const std::string& path, const PassphraseSource& source) {
  SecretBuffer<kMaxKeyFileBytes> text;
  ReadKeyFile(path, text);
  const std::string_view t = text.View();
  TSigningKey key;
  std::optional<Sealed> sealed;
  if (t.substr(0, kHeader1.size()) == kHeader1) {
    const bool ok = t.size() == kHeader1.size() + kEncoded && t.back() == '\n' &&
                    engine::DecodeBase64Exact(t.substr(kHeader1.size(), kEncoded - 1), key.secret_.data(),
                                              key.secret_.size());
    if (!ok) throw KeyError(NotAKeyFile(path));
  } else {
    sealed = ParseSealed(t);
    if (!sealed) throw KeyError(NotAKeyFile(path));
    const TPassphrase passphrase = ReadPassphrase(source, path);
    unsigned char boxKey[crypto_secretbox_KEYBYTES];
    Wiped wipe{boxKey, sizeof boxKey};
    DeriveKey(passphrase, *sealed, boxKey);
    if (crypto_secretbox_open_easy(key.secret_.data(), sealed->Box.data(), sealed->Box.size(), sealed->Nonce.data(),
                                   boxKey) != 0)
      throw KeyError("the passphrase does not open the key file " + path);
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(pk, key.secret_.data());
  key.public_ = engine::TTrustKey::FromBytes(pk);
  if (sealed && key.public_.Bytes != sealed->Public.Bytes)
    throw KeyError("the key file " + path + " is damaged: its public key is not that of its secret key");
  return key;
}

void TSigningKey::Save(const std::string& path) const {
  SecretBuffer<kHeader1.size() + kEncoded> text;
  text.Append(kHeader1);
  sodium_bin2base64(text.bytes.data() + text.size, kEncoded, secret_.data(), secret_.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.size += kEncoded - 1;
  text.bytes[text.size++] = '\n';
  CreateKeyFile(path, text.View());
}

void TSigningKey::SaveEncrypted(const std::string& path, const TPassphrase& passphrase) const {
  if (passphrase.Empty()) throw KeyError("an empty passphrase protects nothing (use --unencrypted to mean that)");
  if (platform::PathPresent(path)) throw KeyError("cannot create the key file: " + path + " exists already");
  Sealed s;
  s.Public = public_;
  s.Ops = kOpsLimit;
  s.Mem = kMemLimit;
  randombytes_buf(s.Salt.data(), s.Salt.size());
  randombytes_buf(s.Nonce.data(), s.Nonce.size());
  unsigned char boxKey[crypto_secretbox_KEYBYTES];
  Wiped wipe{boxKey, sizeof boxKey};
  DeriveKey(passphrase, s, boxKey);
  crypto_secretbox_easy(s.Box.data(), secret_.data(), secret_.size(), s.Nonce.data(), boxKey);
  // Nothing secret from here on: the box is sealed.
  std::string text(kHeader2);
  text += "\npublic " + public_.Base64();
  text += "\nkdf argon2id13 " + std::to_string(s.Ops) + " " + std::to_string(s.Mem);
  text += "\nsalt " + Base64(s.Salt.data(), s.Salt.size());
  text += "\nnonce " + Base64(s.Nonce.data(), s.Nonce.size());
  text += "\nsecret " + Base64(s.Box.data(), s.Box.size()) + "\n";
  CreateKeyFile(path, text);
}

engine::TSignature TSigningKey::Sign(std::string_view text) const {
  engine::TSignature s;
  s.KeyId = public_.Id;
  crypto_sign_detached(s.Bytes.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       secret_.data());
  return s;
}

}  // namespace nxr::tools
