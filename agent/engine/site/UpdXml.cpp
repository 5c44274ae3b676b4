/*
 * Parses update site documents from memory or from a file into pugixml trees, under a byte limit,
 * converting Windows-1251 text to UTF-8 first. It also writes a tree back in one canonical UTF-8
 * form. TXmlAttrReader reads attributes for SiteReader and turns a value that does not convert
 * into EConvertError. Parse, size and file failures all surface as EXmlError.
 */
#include "agent/engine/site/UpdXml.h"

#include "agent/engine/base/TextUtil.h"
#include "common/Cp1251.h"
#include "platform/FileSystem.h"

// The canonical form is pugixml's raw output; another version may write it
// differently (escapes, empty elements) and so change the digest of every
// stored part. Check the canonical form tests before moving to another one.
static_assert(PUGIXML_VERSION == 1130, "the canonical form is pinned to pugixml 1.13");

namespace nxr::engine {
namespace {

// Declaration nodes are kept in the tree; WriteCanonical skips them.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_declaration;

void Check(const pugi::xml_parse_result& r) {
  if (!r) throw EXmlError(std::string("malformed XML: ") + r.description());
}

struct StringWriter : pugi::xml_writer {
  std::string* out;
  explicit StringWriter(std::string& s) : out(&s) {}
  void write(const void* data, size_t size) override {
    out->append(static_cast<const char*>(data), size);
  }
};

bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void CheckSize(std::uint64_t size, std::uint64_t maxBytes, const std::string& what) {
  if (size > maxBytes) throw EXmlError("document too large: " + what);
}

}  // namespace

const char* const kCanonicalDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

bool DeclaresCp1251(std::string_view bytes) {
  // The declaration, when there is one, opens the document (no byte order
  // mark: with one the document is UTF-8 or UTF-16 whatever it declares).
  if (bytes.substr(0, 5) != "<?xml" || bytes.size() < 6 || !IsXmlBlank(bytes[5])) return false;
  // Without "?>", the search runs to the end of the bytes.
  const std::string_view decl = bytes.substr(0, bytes.find("?>"));
  std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return false;
  at += 8;
  while (at < decl.size() && IsXmlBlank(decl[at])) ++at;
  if (at >= decl.size() || decl[at] != '=') return false;
  ++at;
  while (at < decl.size() && IsXmlBlank(decl[at])) ++at;
  if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) return false;
  const char quote = decl[at++];
  const std::size_t end = decl.find(quote, at);
  if (end == std::string_view::npos) return false;
  const std::string_view enc = decl.substr(at, end - at);
  // The comparison ignores case: encoding='CP1251' and "Windows-1251" both match.
  return EqualsNoCase(enc, "windows-1251") || EqualsNoCase(enc, "cp1251");
}

void ParseXml(pugi::xml_document& doc, std::string_view bytes, std::uint64_t maxBytes) {
  // The limit applies to the bytes as given, before any conversion.
  CheckSize(bytes.size(), maxBytes, "in memory");
  if (DeclaresCp1251(bytes)) {
    // The tree is built from the converted copy, so pugixml is told explicitly to read it as
    // UTF-8.
    const std::string utf8 = Cp1251ToUtf8(bytes);
    Check(doc.load_buffer(utf8.data(), utf8.size(), kParseFlags, pugi::encoding_utf8));
    return;
  }
  Check(doc.load_buffer(bytes.data(), bytes.size(), kParseFlags, pugi::encoding_auto));
}

void ParseXmlInPlace(pugi::xml_document& doc, std::string& buffer) {
  // The tree keeps pointers into buffer, so buffer must outlive doc and stay unchanged. It is
  // replaced by its UTF-8 text before parsing, and no byte limit is applied here.
  if (DeclaresCp1251(buffer)) {
    buffer = Cp1251ToUtf8(buffer);
    Check(doc.load_buffer_inplace(buffer.data(), buffer.size(), kParseFlags, pugi::encoding_utf8));
    return;
  }
  Check(doc.load_buffer_inplace(buffer.data(), buffer.size(), kParseFlags, pugi::encoding_auto));
}

void ReadXmlFile(const std::string& path, std::string& buffer, std::uint64_t maxBytes) {
  try {
    // The agent's folders may be open to others: a regular file only, never
    // through a link, never blocking on a FIFO.
    platform::File f(path, platform::File::Mode::ReadRegular);
    const std::uint64_t size = f.Size();
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    CheckSize(size, maxBytes, path);
    buffer.resize(static_cast<std::size_t>(size));
    // The buffer shrinks to what was actually read when Read returns fewer bytes than Size
    // reported.
    buffer.resize(f.Read(buffer.data(), buffer.size()));
  } catch (const platform::FileError& e) {
    // File failures become EXmlError, so LoadXmlFile callers handle a single error type.
    throw EXmlError(e.what());
  }
}

void LoadXmlFile(pugi::xml_document& doc, const std::string& path, std::uint64_t maxBytes) {
  std::string buffer;
  ReadXmlFile(path, buffer, maxBytes);
  ParseXml(doc, buffer, maxBytes);
}

std::string WriteCanonical(const pugi::xml_document& doc) {
  std::string out(kCanonicalDeclaration);
  StringWriter writer(out);
  // Declarations are written by us, never copied from the source.
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_declaration) continue;
    // Raw format means no indentation or line breaks between nodes; any other top-level node, such
    // as a comment, is printed as it stands.
    n.print(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  }
  out.push_back('\n');
  return out;
}

pugi::xml_node FindChild(pugi::xml_node parent, const char* name) { return parent.child(name); }

TXmlAttrReader::TXmlAttrReader(const pugi::xml_document&) {}

std::optional<std::string> TXmlAttrReader::Text(pugi::xml_node node, const char* name) const {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return std::nullopt;
  return std::string(a.value());
}

std::string TXmlAttrReader::TextOr(pugi::xml_node node, const char* name, std::string_view dflt) const {
  auto t = Text(node, name);
  // Only an absent attribute takes dflt; a present but empty one gives an empty text.
  return t ? *t : std::string(dflt);
}

std::int32_t TXmlAttrReader::Int32(pugi::xml_node node, const char* name, std::int32_t dflt) const {
  pugi::xml_attribute a = node.attribute(name);
  // Only an absent attribute takes dflt; a present one must convert, or the read throws.
  if (!a) return dflt;
  auto v = ParseInt32(a.value());
  if (!v) throw EConvertError(std::string("'") + a.value() + "' is not a valid integer value");
  return *v;
}

std::int64_t TXmlAttrReader::Int64(pugi::xml_node node, const char* name, std::int64_t dflt) const {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return dflt;
  auto v = ParseInt64(a.value());
  if (!v) throw EConvertError(std::string("'") + a.value() + "' is not a valid integer value");
  return *v;
}

}  // namespace nxr::engine
