#pragma once
// Line-level reading of INI text, shared by the registry file and the profile
// files. Works on raw bytes; the callers decide how names compare.
#include <cstddef>
#include <string_view>
#include <vector>

namespace nxr::platform::ini {

struct Line {
  std::size_t begin = 0;    // offset of the first byte of the line
  std::size_t textEnd = 0;  // offset of its line end (CR LF, LF or the end of the data)
  std::size_t end = 0;      // offset just past its line end
  bool HasLineEnd() const { return end > textEnd; }
};

// Splits at LF; a CR before the LF belongs to the line end. A UTF-8 byte order
// mark at the start is skipped so that it cannot hide the first section.
inline std::vector<Line> SplitLines(std::string_view data) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  if (data.substr(0, 3) == "\xEF\xBB\xBF") pos = 3;
  while (pos < data.size()) {
    Line l;
    l.begin = pos;
    std::size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) {
      l.textEnd = l.end = data.size();
    } else {
      l.end = lf + 1;
      l.textEnd = (lf > pos && data[lf - 1] == '\r') ? lf - 1 : lf;
    }
    lines.push_back(l);
    pos = l.end;
  }
  return lines;
}

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A value written in matching single or double quotes loses them.
inline std::string_view StripQuotes(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return s.substr(1, s.size() - 2);
  return s;
}

enum class Kind { Other, Section, Key };

struct Parsed {
  Kind kind = Kind::Other;
  std::string_view name;   // section or key name, trimmed
  std::string_view value;  // key lines: the value, trimmed, quotes kept
};

// Blank lines, comments (';') and lines that are neither a section header nor
// a "key=value" line with a non-empty key are Kind::Other.
inline Parsed ParseLine(std::string_view text) {
  Parsed p;
  std::string_view t = Trim(text);
  if (t.empty() || t.front() == ';') return p;
  if (t.front() == '[') {
    std::size_t close = t.find(']');
    p.kind = Kind::Section;
    p.name = Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    return p;
  }
  std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return p;
  p.name = Trim(t.substr(0, eq));
  if (p.name.empty()) return p;
  p.kind = Kind::Key;
  p.value = Trim(t.substr(eq + 1));
  return p;
}

}  // namespace nxr::platform::ini
