/*
 * Turns addresses into local file names, refuses names that could leave their folder, and derives
 * the checksum paths of parts and updates.
 */
#include "agent/engine/LocalNames.h"

#include "agent/engine/TextUtil.h"
#include "platform/Text.h"

namespace nxr::engine {

bool IsSafeLocalName(std::string_view name) {
  if (name.empty()) return false;
  bool onlyDotsAndBlanks = true;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || ch == '/' || ch == '\\' || ch == ':') return false;
    if (ch != '.' && ch != ' ') onlyDotsAndBlanks = false;
  }
  // Names such as ".." or ". ." reach here with onlyDotsAndBlanks still true and are refused.
  return !onlyDotsAndBlanks;
}

std::optional<std::string> LocalNameFromUrl(std::string_view url) {
  const std::size_t cut = url.find_last_of("/\\:");
  std::string_view name = cut == std::string_view::npos ? url : url.substr(cut + 1);
  if (!IsSafeLocalName(name)) return std::nullopt;
  return std::string(name);
}

std::string PathInFolder(const std::string& folder, std::string_view utf8Name) {
  return folder + platform::NativeFromUtf8(utf8Name);
}

std::string PartChecksumPathOf(std::string_view path) {
  std::string out(path);
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  // The search starts at nameStart, so "c:\in.xml\p.XML" becomes "c:\in.xml\p.md5" and the folder
  // keeps its ".xml".
  const std::size_t at = FindNoCase(path.substr(nameStart), ".xml");
  if (at == std::string_view::npos) return out + ".md5";
  out.replace(nameStart + at, 4, ".md5");
  return out;
}

std::string UpdateChecksumPathOf(std::string_view path) { return std::string(path) + ".md5"; }

}  // namespace nxr::engine
