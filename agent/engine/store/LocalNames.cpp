#include "agent/engine/store/LocalNames.h"

#include <array>

#include "agent/engine/base/TextUtil.h"
#include "common/WindowsFileNames.h"
#include "platform/Text.h"

namespace nxr::engine {
namespace {

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

bool IsAgentFileName(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kOwn = {"dbstate.xml", "downloadstate.log", "upgradecomm.log",
                                                           "downloadcomm.log", "passoutcome.log"};
  for (auto own : kOwn)
    if (EqualsNoCase(name, own)) return true;
  if (EndsWithNoCase(name, ".md5") || EndsWithNoCase(name, ".tmp")) return true;
  for (std::size_t i = 0; i + 1 < name.size(); ++i)
    if (name[i] == '~' && name[i + 1] >= '0' && name[i + 1] <= '9') return true;
  return false;
}

}  // namespace

bool IsSafeLocalName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || ch == '/' || ch == '\\' || ch == ':') return false;
  }
  return !EndsInDotOrBlank(name) && !IsWindowsDeviceName(name) && !IsAgentFileName(name);
}

std::optional<std::string> LocalNameFromUrl(std::string_view url) {
  const std::size_t cut = url.find_last_of("/\\:");
  std::string_view name = cut == std::string_view::npos ? url : url.substr(cut + 1);
  if (!IsSafeLocalName(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> NativeLocalName(std::string_view utf8Name) {
  if (!IsSafeLocalName(utf8Name)) return std::nullopt;
  std::string native = platform::NativeFromUtf8(utf8Name);
  // A code page that cannot carry a character replaces it with a default or
  // with a look-alike ("．" with ".", "＼" with "\"): the name would then
  // reach another file than the one checked. Only an exact round trip passes.
  if (platform::Utf8FromNative(native) != utf8Name) return std::nullopt;
  // And the rule once more on the bytes the file system is given.
  if (!IsSafeLocalName(native)) return std::nullopt;
  return native;
}

std::optional<std::string> PathInFolder(const std::string& folder, std::string_view utf8Name) {
  auto native = NativeLocalName(utf8Name);
  if (!native) return std::nullopt;
  return folder + *native;
}

std::string PartChecksumPathOf(std::string_view path) {
  std::string out(path);
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t at = FindNoCase(path.substr(nameStart), ".xml");
  if (at == std::string_view::npos) return out + ".md5";
  out.replace(nameStart + at, 4, ".md5");
  return out;
}

std::string UpdateChecksumPathOf(std::string_view path) { return std::string(path) + ".md5"; }

}  // namespace nxr::engine
