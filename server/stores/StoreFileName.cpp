/*
 * Checks file names sent by clients and builds paths from them. IsPlainFileName applies the
 * refusal rules, PathInFolder converts an accepted name and suffix to native text and appends them
 * to the folder, and EndsWithIgnoreCase gives the suffix match for listings.
 */
#include "server/stores/StoreFileName.h"

#include "common/WindowsFileNames.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace nxr::server {
namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool HasForbiddenChar(std::string_view s) {
  for (char c : s)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return true;
  return false;
}

}  // namespace

bool IsPlainFileName(std::string_view wireName) {
  // "..", " . " and "" contain no character other than a dot or a space, so all three are refused.
  if (wireName.find_first_not_of(". ") == std::string_view::npos) return false;  // also empty
  if (HasForbiddenChar(wireName)) return false;
  if (IsWindowsDeviceName(wireName)) return false;
  return true;
}

std::optional<std::string> PathInFolder(const std::string& folder, std::string_view wireName,
                                        std::string_view wireSuffix) {
  if (folder.empty() || !IsPlainFileName(wireName)) return std::nullopt;
  std::string native = platform::NativeFromWire(std::string(wireName) + std::string(wireSuffix));
  // The conversion must not have produced a delimiter either.
  if (HasForbiddenChar(native)) return std::nullopt;
  return WithTrailingDelimiter(folder) + native;
}

std::string WithTrailingDelimiter(std::string folder) {
  // A trailing '/' also counts, so a folder ending in '/' does not get a second delimiter.
  if (!folder.empty() && folder.back() != platform::kPathDelimiter && folder.back() != '/')
    folder += platform::kPathDelimiter;
  return folder;
}

bool EndsWithIgnoreCase(std::string_view name, std::string_view asciiSuffix) {
  if (name.size() < asciiSuffix.size()) return false;
  std::string_view tail = name.substr(name.size() - asciiSuffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (AsciiUpper(tail[i]) != AsciiUpper(asciiSuffix[i])) return false;
  return true;
}

}  // namespace nxr::server
