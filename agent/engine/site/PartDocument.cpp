#include "agent/engine/site/PartDocument.h"

#include "agent/engine/site/UpdXml.h"

namespace nxr::engine {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Names as the tree reader takes them (ASCII only here): a letter, '_' or ':'
// first, then digits, '-' and '.' as well.
bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A cursor over the document that only ever moves forward.
struct Scanner {
  std::string_view rest;

  void SkipBlanks() {
    std::size_t i = 0;
    while (i < rest.size() && IsBlank(rest[i])) ++i;
    rest.remove_prefix(i);
  }
  // Blanks and comments, which the tree reader drops as well.
  bool SkipMisc() {
    for (;;) {
      SkipBlanks();
      if (!Take("<!--")) return true;
      const std::size_t end = rest.find("-->");
      if (end == std::string_view::npos) return false;
      rest.remove_prefix(end + 3);
    }
  }
  bool Take(std::string_view token) {
    if (rest.substr(0, token.size()) != token) return false;
    rest.remove_prefix(token.size());
    return true;
  }
  // "<name" followed by blanks and then ">" or "/>"; sets empty for "/>".
  bool OpenTag(std::string_view name, bool& empty) {
    if (!Take("<") || !Take(name)) return false;
    SkipBlanks();
    empty = Take("/>");
    return empty || Take(">");
  }
  bool CloseTag(std::string_view name) {
    if (!Take("</") || !Take(name)) return false;
    SkipBlanks();
    return Take(">");
  }
  // <?xml followed by blanks and name="value" pairs, then "?>".
  bool Declaration() {
    if (rest.size() < 6 || rest.substr(0, 5) != "<?xml" || !IsBlank(rest[5])) return false;
    rest.remove_prefix(5);
    for (;;) {
      const bool blank = !rest.empty() && IsBlank(rest[0]);
      SkipBlanks();
      if (Take("?>")) return true;
      if (!blank) return false;
      if (rest.empty() || !IsNameStart(rest[0])) return false;
      std::size_t n = 1;
      while (n < rest.size() && IsNameChar(rest[n])) ++n;
      rest.remove_prefix(n);
      SkipBlanks();
      if (!Take("=")) return false;
      SkipBlanks();
      if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) return false;
      const char quote = rest[0];
      rest.remove_prefix(1);
      std::size_t end = 0;
      while (end < rest.size() && rest[end] != quote) {
        const auto c = static_cast<unsigned char>(rest[end]);
        if (c < 0x20 || c >= 0x7F || c == '<' || c == '&') return false;
        // The tree reader ends the declaration at the first "?>", quoted or not.
        if (c == '?' && end + 1 < rest.size() && rest[end + 1] == '>') return false;
        ++end;
      }
      if (end == rest.size()) return false;
      rest.remove_prefix(end + 1);
    }
  }
};

bool IsTextChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c == '\t' || c == '\n' || c == '\r') return true;
  return c >= 0x20 && c < 0x7F && c != '<' && c != '>' && c != '&';
}

}  // namespace

std::optional<std::string_view> PartDocumentData(std::string_view bytes) {
  Scanner s{bytes};
  s.Take("\xEF\xBB\xBF");
  if (s.rest.substr(0, 5) == "<?xml" && !s.Declaration()) return std::nullopt;
  if (!s.SkipMisc()) return std::nullopt;
  bool empty = false;
  if (!s.OpenTag("updatePart", empty) || empty) return std::nullopt;
  if (!s.SkipMisc()) return std::nullopt;
  if (!s.OpenTag("data", empty)) return std::nullopt;
  std::string_view text;
  if (!empty) {
    std::size_t n = 0;
    while (n < s.rest.size() && IsTextChar(s.rest[n])) ++n;
    text = s.rest.substr(0, n);
    s.rest.remove_prefix(n);
    if (!s.CloseTag("data")) return std::nullopt;
  }
  if (!s.SkipMisc() || !s.CloseTag("updatePart") || !s.SkipMisc() || !s.rest.empty())
    return std::nullopt;
  // A text of blanks only is no text to the tree reader either.
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i == text.size()) return std::string_view();
  return text;
}

bool WriteCanonicalPartDocument(std::string_view bytes, const std::function<void(std::string_view)>& sink) {
  auto text = PartDocumentData(bytes);
  if (!text) return false;
  sink(kCanonicalDeclaration);
  if (text->empty()) {
    sink("<updatePart><data/></updatePart>\n");
    return true;
  }
  sink("<updatePart><data>");
  // Line ends as the tree reader normalises them: CR LF and a lone CR become LF.
  while (!text->empty()) {
    const std::size_t cr = text->find('\r');
    sink(text->substr(0, cr));
    if (cr == std::string_view::npos) break;
    sink("\n");
    text->remove_prefix(cr + (cr + 1 < text->size() && (*text)[cr + 1] == '\n' ? 2 : 1));
  }
  sink("</data></updatePart>\n");
  return true;
}

std::optional<std::string> CanonicalPartDocument(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 64);
  if (!WriteCanonicalPartDocument(bytes, [&out](std::string_view piece) { out.append(piece); }))
    return std::nullopt;
  return out;
}

}  // namespace nxr::engine
