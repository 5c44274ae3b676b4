/*
 * Gets the passphrase that unlocks or protects a signing key file, either from the first line of a
 * file or typed without echo on a terminal. The helpers in the unnamed namespace read the text
 * into a std::string and wipe that buffer when they return or throw. They then copy it into a
 * TPassphrase, a fixed 1024-byte buffer that is wiped in its destructor. ReadPassphrase asks once.
 * NewPassphrase asks twice on a terminal and needs the two to match. Failures are reported as
 * KeyError, with a one-line message that names the path but not the secret.
 */
#include "tools/nxupd-publish/Passphrase.h"

#include <sodium.h>

#include <cstring>
#include <optional>

#include "platform/FileSystem.h"
#include "platform/TerminalInput.h"

namespace nxr::tools {
namespace {

// Zeroes a std::string's buffer when it goes (the copies the platform
// hands out: a file's content, a typed line).
struct ZeroOnExit {
  // Refers to the caller's string, so it must be declared after that string and destroyed before
  // it; the wipe then runs on every exit, including a throw.
  std::string& text;
  ~ZeroOnExit() { sodium_memzero(text.data(), text.size()); }
};

// Reads at most 4 * 1024 = 4096 bytes, so a first line may be followed by a little more text. Only
// the first line, without its line ending, becomes the passphrase.
TPassphrase FromFile(const std::string& path) {
  // A line of a passphrase and a little besides; a larger file is no
  // passphrase file.
  auto text = platform::ReadRegularFile(path, 4 * kMaxPassphraseBytes);
  if (!text) throw KeyError("cannot read the passphrase file " + path + " (missing, not a regular file, or too large)");
  ZeroOnExit zero{*text};
  std::string_view line(*text);
  // With no newline, find gives npos and the whole text is kept.
  line = line.substr(0, line.find('\n'));
  // Drops the carriage return of a CRLF ending, so "secret\r\nrest" gives "secret".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) throw KeyError("the passphrase file " + path + " has an empty first line");
  if (line.size() > kMaxPassphraseBytes)
    throw KeyError("the passphrase in " + path + " is longer than " + std::to_string(kMaxPassphraseBytes) + " bytes");
  return TPassphrase(line);
}

// Refuses before prompting when standard input is not a terminal, because no one could type the
// answer there.
TPassphrase FromTerminal(const std::string& prompt, const std::string& keyPath) {
  if (!platform::StdinIsTerminal())
    throw KeyError("the key file " + keyPath +
                   " is encrypted: give --passphrase-file FILE (standard input is not a terminal to ask on)");
  auto line = platform::ReadLineWithoutEcho(prompt);
  if (!line) throw KeyError("no passphrase was typed for " + keyPath);
  ZeroOnExit zero{*line};
  if (line->size() > kMaxPassphraseBytes)
    throw KeyError("the passphrase is longer than " + std::to_string(kMaxPassphraseBytes) + " bytes");
  return TPassphrase(*line);
}

}  // namespace

// The length check matches kMaxPassphraseBytes, since bytes_ holds exactly that many chars. Bytes
// past size_ stay zero from the buffer's initialiser.
TPassphrase::TPassphrase(std::string_view text) {
  if (text.size() > bytes_.size())
    throw KeyError("the passphrase is longer than " + std::to_string(kMaxPassphraseBytes) + " bytes");
  std::memcpy(bytes_.data(), text.data(), text.size());
  size_ = text.size();
}

TPassphrase::~TPassphrase() { sodium_memzero(bytes_.data(), bytes_.size()); }

// Copies the whole buffer, then wipes the source and empties it, so only one object holds the
// secret after the move.
TPassphrase::TPassphrase(TPassphrase&& other) noexcept : bytes_(other.bytes_), size_(other.size_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
  other.size_ = 0;
}

// sodium_memcmp takes the same time wherever the first differing byte is. The sizes are compared
// first, so it only reads size_ bytes of each buffer.
bool TPassphrase::operator==(const TPassphrase& other) const {
  return size_ == other.size_ && sodium_memcmp(bytes_.data(), other.bytes_.data(), size_) == 0;
}

TPassphrase ReadPassphrase(const PassphraseSource& source, const std::string& keyPath) {
  if (!source.File.empty()) return FromFile(source.File);
  TPassphrase p = FromTerminal("passphrase of " + keyPath + ": ", keyPath);
  // A file source cannot get here with an empty result, because FromFile refuses an empty line;
  // only an empty typed line is checked.
  if (p.Empty()) throw KeyError("no passphrase was typed for " + keyPath);
  return p;
}

// Checks for a terminal before the first prompt, so the error can also suggest --unencrypted.
TPassphrase NewPassphrase(const PassphraseSource& source, const std::string& keyPath) {
  if (!source.File.empty()) return FromFile(source.File);
  if (!platform::StdinIsTerminal())
    throw KeyError("a passphrase for " + keyPath +
                   " is needed: give --passphrase-file FILE, run on a terminal, or make the key with --unencrypted");
  TPassphrase first = FromTerminal("passphrase for the new key " + keyPath + ": ", keyPath);
  if (first.Empty()) throw KeyError("an empty passphrase protects nothing (use --unencrypted to mean that)");
  const TPassphrase again = FromTerminal("the same passphrase again: ", keyPath);
  // The typed passphrases are compared inside TPassphrase, so no extra copy of either is made for
  // the comparison.
  if (!(first == again)) throw KeyError("the two passphrases differ; nothing was written");
  return first;
}

}  // namespace nxr::tools
