#include "platform/Registry.h"

#include <string>

#include "platform/FileSystem.h"
#include "platform/posix/IniText.h"
#include "platform/posix/PosixEnv.h"

namespace nxr::platform {
namespace {

constexpr const char* kDefaultRegistryFile = "/etc/nexarel/registry.ini";

// Upper-cases ASCII and Cyrillic letters of UTF-8 text, which is what the
// key paths and value names of this system contain; other text is kept.
std::string FoldUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 'a' && b <= 'z') {
      out += static_cast<char>(b - 0x20);
      continue;
    }
    // Two-byte sequences D0 xx / D1 xx / D2 xx cover U+0400..U+04BF.
    if ((b == 0xD0 || b == 0xD1 || b == 0xD2) && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      char32_t cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      if (cp >= 0x0430 && cp <= 0x044F) cp -= 0x20;       // а..я
      else if (cp >= 0x0450 && cp <= 0x045F) cp -= 0x50;  // ѐ..џ (ё, і, ї, ў ...)
      else if (cp == 0x0491) cp = 0x0490;                 // ґ
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      ++i;
      continue;
    }
    out += static_cast<char>(b);
  }
  return out;
}

}  // namespace

std::optional<std::string> ReadRegistryString(std::string_view keyPath, std::string_view valueName) {
  std::string file = posix::Env("NXR_REGISTRY_FILE").value_or(kDefaultRegistryFile);
  std::optional<std::string> data = ReadWholeFile(file);
  if (!data) return std::nullopt;

  const std::string wantKey = FoldUtf8(ini::Trim(keyPath));
  const std::string wantValue = FoldUtf8(ini::Trim(valueName));
  std::string_view text(*data);
  bool inKey = false;
  // A key may be spread over several sections of the same name; the first
  // occurrence of the value wins.
  for (const ini::Line& line : ini::SplitLines(text)) {
    ini::Parsed p = ini::ParseLine(text.substr(line.begin, line.textEnd - line.begin));
    if (p.kind == ini::Kind::Section) {
      inKey = FoldUtf8(p.name) == wantKey;
    } else if (p.kind == ini::Kind::Key && inKey && FoldUtf8(p.name) == wantValue) {
      return std::string(ini::StripQuotes(p.value));
    }
  }
  return std::nullopt;
}

}  // namespace nxr::platform
