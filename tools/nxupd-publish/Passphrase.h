#pragma once
// The passphrase that encrypts a signing key file (SigningKey.h).
//
// It comes from the first line of a file (--passphrase-file; for
// automation) or from the terminal, typed without echo; never from the
// command line or the value of an environment variable, which other
// processes of the machine can read. In memory it is held in a fixed buffer
// that is zeroed when it goes, and every copy taken on the way is zeroed.
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nxr::tools {

// A key file that cannot be made or read, or a passphrase that cannot be
// had; what() is one line that never shows a secret.
struct KeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kMaxPassphraseBytes = 1024;

class TPassphrase {
 public:
  TPassphrase() = default;
  // Copies text (at most kMaxPassphraseBytes; KeyError beyond); the caller
  // zeroes its own copy.
  explicit TPassphrase(std::string_view text);
  ~TPassphrase();
  TPassphrase(const TPassphrase&) = delete;
  TPassphrase& operator=(const TPassphrase&) = delete;
  TPassphrase(TPassphrase&& other) noexcept;

  const char* Data() const { return bytes_.data(); }
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  bool operator==(const TPassphrase& other) const;

 private:
  std::array<char, kMaxPassphraseBytes> bytes_{};
  std::size_t size_ = 0;
};

// Where the passphrase comes from: the first line of File, or (File empty)
// the terminal.
struct PassphraseSource {
  std::string File;
};

// The passphrase that opens the key file keyPath (for the prompt). KeyError
// with one line when there is none to be had (no terminal, an empty or
// unreadable file).
TPassphrase ReadPassphrase(const PassphraseSource& source, const std::string& keyPath);
// A new passphrase for a key file being made: from the file, or asked twice
// on the terminal (the two must match). Empty ones are refused.
TPassphrase NewPassphrase(const PassphraseSource& source, const std::string& keyPath);

}  // namespace nxr::tools
