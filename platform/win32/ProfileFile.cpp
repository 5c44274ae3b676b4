#include "platform/ProfileFile.h"

#include "platform/common/ProfileNames.h"

#include <string_view>

#include "platform/FileSystem.h"
#include "platform/win32/Win32.h"

namespace nxr::platform {
namespace {

// The profile functions look for a file given without a full path in the
// Windows folder; our callers mean the current folder, as everywhere else.
std::string FullPath(const std::string& path) {
  if (path.empty()) return path;
  DWORD n = ::GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::string out(n, '\0');
  n = ::GetFullPathNameA(path.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return path;
  out.resize(n);
  return out;
}

std::string_view Trim(std::string_view s) {
  const char* blanks = " \t";
  std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}


bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Reads with a growing buffer. call(buf, size) returns what the profile
// function returned; `slack` is how far below size a truncated result stays.
template <typename Call>
std::string ReadGrowing(Call call, DWORD slack) {
  std::string buf;
  for (DWORD size = 1024;; size *= 2) {
    buf.assign(size, '\0');
    DWORD n = call(buf.data(), size);
    if (n + slack < size || size >= (1u << 24)) {
      buf.resize(n);
      return buf;
    }
  }
}

// A list of names as the profile functions give it: each ends with a zero.
std::vector<std::string> SplitNames(const std::string& list) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find('\0', pos);
    if (end == std::string::npos) end = list.size();
    std::string_view name(list.data() + pos, end - pos);
    if (!name.empty()) {
      bool seen = false;
      for (const std::string& n : names) seen = seen || SameProfileName(n, name);
      if (!seen) names.emplace_back(name);
    }
    pos = end + 1;
  }
  return names;
}

}  // namespace

std::optional<std::string> ReadProfileString(const std::string& path, const std::string& section,
                                             const std::string& key) {
  const std::string file = FullPath(path);
  if (!FileExists(file)) return std::nullopt;
  // The profile function tells a missing key only by returning the default:
  // with two different defaults, a key that gives both is not there.
  auto read = [&](const char* def) {
    return ReadGrowing(
        [&](char* buf, DWORD size) {
          return ::GetPrivateProfileStringA(section.c_str(), key.c_str(), def, buf, size,
                                            file.c_str());
        },
        1);
  };
  static constexpr const char* kAbsentA = "\x01nxr-absent-a\x01";
  static constexpr const char* kAbsentB = "\x01nxr-absent-b\x01";
  std::string a = read(kAbsentA);
  if (a != kAbsentA) return a;
  std::string b = read(kAbsentB);
  if (b != kAbsentB) return b;
  return std::nullopt;
}

bool WriteProfileValue(const std::string& path, const std::string& section,
                        const std::string& key, const std::string& value) {
  // A line break or a misplaced bracket or equals sign would let the text
  // change the structure of the file (new keys, new sections): refused.
  std::string_view sec = Trim(section);
  std::string_view k = Trim(key);
  if (sec.empty() || HasLineBreakOrNul(sec) || sec.find(']') != std::string_view::npos) return false;
  if (k.empty() || HasLineBreakOrNul(k) || k.find('=') != std::string_view::npos ||
      k.front() == '[' || k.front() == ';')
    return false;
  if (HasLineBreakOrNul(value)) return false;
  const std::string file = FullPath(path);
  if (DirectoryExists(file)) return false;
  return ::WritePrivateProfileStringA(std::string(sec).c_str(), std::string(k).c_str(),
                                      value.c_str(), file.c_str()) != FALSE;
}

std::vector<std::string> ReadProfileSections(const std::string& path) {
  const std::string file = FullPath(path);
  if (!FileExists(file)) return {};
  return SplitNames(ReadGrowing(
      [&](char* buf, DWORD size) { return ::GetPrivateProfileSectionNamesA(buf, size, file.c_str()); },
      2));
}

std::vector<std::string> ReadProfileKeys(const std::string& path, const std::string& section) {
  const std::string file = FullPath(path);
  if (!FileExists(file)) return {};
  return SplitNames(ReadGrowing(
      [&](char* buf, DWORD size) {
        return ::GetPrivateProfileStringA(section.c_str(), nullptr, "", buf, size, file.c_str());
      },
      2));
}

}  // namespace nxr::platform
