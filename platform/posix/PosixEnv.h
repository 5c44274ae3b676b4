#pragma once
// Small helpers shared by the posix seams: environment look-ups and the names
// that make a resource private to one user and one logon session.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace nxr::platform::posix {

// The variable's value, or nullopt when it is unset or empty (an empty
// redirection is taken for none). Read afresh on every call.
inline std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The user's home folder: $HOME, else the passwd entry of the effective
// user; nullopt when neither gives one (Folders.cpp).
std::optional<std::string> HomeFolder();

inline std::string WithTrailingSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Keeps only characters that cannot change what a name means to the system
// (no '/', no NUL, no control characters); anything else becomes '_'.
inline std::string SafeNamePart(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    out += ok ? c : '_';
  }
  if (out.size() > 64) out.resize(64);
  return out;
}

// The logon session: $NXR_SESSION_ID, else $XDG_SESSION_ID, else the session
// id of the process. Made safe for use inside socket and shared memory names.
inline std::string SessionId() {
  if (auto s = Env("NXR_SESSION_ID")) return SafeNamePart(*s);
  if (auto s = Env("XDG_SESSION_ID")) return SafeNamePart(*s);
  return std::to_string(static_cast<long>(::getsid(0)));
}

inline std::string UserId() { return std::to_string(static_cast<unsigned long>(::geteuid())); }

}  // namespace nxr::platform::posix
