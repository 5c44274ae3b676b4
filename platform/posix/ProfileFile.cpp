#include "platform/ProfileFile.h"

#include "platform/common/ProfileNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/FileSystem.h"
#include "platform/posix/IniText.h"

namespace nxr::platform {
namespace {

// A profile file is read whole, up to the size it had when opened. One that
// is no regular file counts as unreadable: a FIFO would hold the caller until
// some writer came, a device such as /dev/zero would never end. A link to a
// regular file is followed, as the profile functions of Windows do.
std::optional<std::string> ReadProfileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    data.emplace(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < data->size()) {
      ssize_t r = ::read(fd, data->data() + done, data->size() - done);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        data.reset();
        break;
      }
      if (r == 0) break;
      done += static_cast<std::size_t>(r);
    }
    if (data) data->resize(done);
  }
  ::close(fd);
  return data;
}

struct ParsedLine {
  ini::Line line;
  ini::Parsed parsed;
};

std::vector<ParsedLine> Parse(std::string_view text) {
  std::vector<ParsedLine> out;
  for (const ini::Line& l : ini::SplitLines(text))
    out.push_back({l, ini::ParseLine(text.substr(l.begin, l.textEnd - l.begin))});
  return out;
}

// The lines [first, last) of the first section named section: first is its
// header. nullopt when there is no such section.
struct Range {
  std::size_t header, last;
};
std::optional<Range> FindSection(const std::vector<ParsedLine>& lines, std::string_view section) {
  std::string_view want = ini::Trim(section);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].parsed.kind != ini::Kind::Section || !SameProfileName(lines[i].parsed.name, want)) continue;
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j].parsed.kind != ini::Kind::Section) ++j;
    return Range{i, j};
  }
  return std::nullopt;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::optional<std::string> ReadProfileString(const std::string& path, const std::string& section,
                                             const std::string& key) {
  std::optional<std::string> data = ReadProfileText(path);
  if (!data) return std::nullopt;
  std::vector<ParsedLine> lines = Parse(*data);
  std::optional<Range> r = FindSection(lines, section);
  if (!r) return std::nullopt;
  std::string_view want = ini::Trim(key);
  for (std::size_t i = r->header + 1; i < r->last; ++i) {
    const ini::Parsed& p = lines[i].parsed;
    if (p.kind == ini::Kind::Key && SameProfileName(p.name, want))
      return std::string(ini::StripQuotes(p.value));
  }
  return std::nullopt;
}

bool WriteProfileValue(const std::string& path, const std::string& section,
                        const std::string& key, const std::string& value) {
  // A line break, a NUL or a bracket/equals sign in the wrong place would let
  // the text change the structure of the file (new keys, new sections), so
  // such names and values are refused rather than written.
  std::string_view sec = ini::Trim(section);
  std::string_view k = ini::Trim(key);
  if (sec.empty() || HasLineBreak(sec) || sec.find(']') != std::string_view::npos ||
      sec.find('\0') != std::string_view::npos)
    return false;
  if (k.empty() || HasLineBreak(k) || k.find('=') != std::string_view::npos || k.front() == '[' ||
      k.front() == ';' || k.find('\0') != std::string_view::npos)
    return false;
  if (HasLineBreak(value) || value.find('\0') != std::string::npos) return false;

  std::string data;
  if (FileExists(path)) {
    std::optional<std::string> existing = ReadProfileText(path);
    if (!existing) return false;
    data = std::move(*existing);
  } else if (DirectoryExists(path)) {
    return false;
  }

  std::vector<ParsedLine> lines = Parse(data);
  std::optional<Range> r = FindSection(lines, sec);
  std::string out;
  if (!r) {
    out = data;
    if (!out.empty() && out.back() != '\n') out += "\r\n";
    out.append("[").append(sec).append("]\r\n");
    out.append(k).append("=").append(value).append("\r\n");
    return WriteFileAtomic(path, out);
  }

  for (std::size_t i = r->header + 1; i < r->last; ++i) {
    const ParsedLine& pl = lines[i];
    if (pl.parsed.kind != ini::Kind::Key || !SameProfileName(pl.parsed.name, k)) continue;
    // Replace the value in place: the line keeps its key spelling, the blanks
    // after the equals sign and its line end.
    std::size_t at = data.find('=', pl.line.begin) + 1;
    while (at < pl.line.textEnd && ini::IsBlank(data[at])) ++at;
    out.assign(data, 0, at);
    out.append(value);
    out.append(data, pl.line.textEnd, std::string::npos);
    return WriteFileAtomic(path, out);
  }

  // A new key goes after the last non-blank line of the section, so that the
  // blank lines that separate it from the next section stay where they are.
  std::size_t after = r->header;
  for (std::size_t i = r->header + 1; i < r->last; ++i) {
    const ini::Line& l = lines[i].line;
    if (!ini::Trim(std::string_view(data).substr(l.begin, l.textEnd - l.begin)).empty()) after = i;
  }
  const ini::Line& anchor = lines[after].line;
  out.assign(data, 0, anchor.end);
  if (!anchor.HasLineEnd()) out += "\r\n";
  out.append(k).append("=").append(value).append("\r\n");
  out.append(data, anchor.end, std::string::npos);
  return WriteFileAtomic(path, out);
}

std::vector<std::string> ReadProfileSections(const std::string& path) {
  std::vector<std::string> names;
  std::optional<std::string> data = ReadProfileText(path);
  if (!data) return names;
  for (const ParsedLine& pl : Parse(*data)) {
    if (pl.parsed.kind != ini::Kind::Section) continue;
    bool seen = false;
    for (const std::string& n : names) seen = seen || SameProfileName(n, pl.parsed.name);
    if (!seen) names.emplace_back(pl.parsed.name);
  }
  return names;
}

std::vector<std::string> ReadProfileKeys(const std::string& path, const std::string& section) {
  std::vector<std::string> names;
  std::optional<std::string> data = ReadProfileText(path);
  if (!data) return names;
  std::vector<ParsedLine> lines = Parse(*data);
  std::optional<Range> r = FindSection(lines, section);
  if (!r) return names;
  for (std::size_t i = r->header + 1; i < r->last; ++i) {
    const ini::Parsed& p = lines[i].parsed;
    if (p.kind != ini::Kind::Key) continue;
    bool seen = false;
    for (const std::string& n : names) seen = seen || SameProfileName(n, p.name);
    if (!seen) names.emplace_back(p.name);
  }
  return names;
}

}  // namespace nxr::platform
