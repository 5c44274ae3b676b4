/*
 * Parses the engine's XML documents with pugixml, reads them from disk under a size cap, and
 * writes the canonical form that part digests are taken over. TXmlAttrReader decides once, from
 * the document's declaration, whether attribute texts need windows-1251 conversion. It then reads
 * texts and integers, turning an absent attribute into nullopt or a default and an unconvertible
 * one into EConvertError.
 */
#include "agent/engine/UpdXml.h"

#include "agent/engine/TextUtil.h"
#include "common/Cp1251.h"
#include "platform/FileSystem.h"

namespace nxr::engine {
namespace {

// parse_declaration keeps the XML declaration as a node, which DeclaresCp1251 reads and
// WriteCanonical skips. parse_default does not keep comments, processing instructions or
// whitespace-only text, so they never reach the canonical output.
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

// Only the first declaration node is examined, and a document without one is treated as UTF-8.
bool DeclaresCp1251(const pugi::xml_document& doc) {
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_declaration) continue;
    std::string_view enc = n.attribute("encoding").value();
    return EqualsNoCase(enc, "windows-1251") || EqualsNoCase(enc, "cp1251");
  }
  return false;
}

}  // namespace

const char* const kCanonicalDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

void ParseXml(pugi::xml_document& doc, std::string_view bytes) {
  Check(doc.load_buffer(bytes.data(), bytes.size(), kParseFlags, pugi::encoding_auto));
}

void ParseXmlInPlace(pugi::xml_document& doc, std::string& buffer) {
  Check(doc.load_buffer_inplace(buffer.data(), buffer.size(), kParseFlags, pugi::encoding_auto));
}

void ReadXmlFile(const std::string& path, std::string& buffer) {
  try {
    platform::File f(path, platform::File::Mode::Read);
    const std::uint64_t size = f.Size();
    // The size is checked before allocating, so an oversized file never gets a buffer.
    if (size > kMaxXmlDocumentBytes) throw EXmlError("document too large: " + path);
    buffer.resize(static_cast<std::size_t>(size));
    // Shrinks the buffer to the bytes actually read, in case the file held fewer than its reported
    // size.
    buffer.resize(f.Read(buffer.data(), buffer.size()));
  } catch (const platform::FileError& e) {
    // File errors are rethrown as EXmlError so callers handle a single exception type for
    // unreadable documents.
    throw EXmlError(e.what());
  }
}

void LoadXmlFile(pugi::xml_document& doc, const std::string& path) {
  std::string buffer;
  ReadXmlFile(path, buffer);
  ParseXml(doc, buffer);
}

std::string WriteCanonical(const pugi::xml_document& doc) {
  std::string out(kCanonicalDeclaration);
  StringWriter writer(out);
  // Declarations are written by us, never copied from the source.
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_declaration) continue;
    // Each top-level node is printed raw in UTF-8, with the declaration suppressed on both paths,
    // so only kCanonicalDeclaration heads the output.
    n.print(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  }
  out.push_back('\n');
  return out;
}

pugi::xml_node FindChild(pugi::xml_node parent, const char* name) { return parent.child(name); }

TXmlAttrReader::TXmlAttrReader(const pugi::xml_document& doc) : cp1251_(DeclaresCp1251(doc)) {}

std::optional<std::string> TXmlAttrReader::Text(pugi::xml_node node, const char* name) const {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return std::nullopt;
  // With a windows-1251 declaration each value is converted, otherwise the bytes are returned as
  // they are.
  return cp1251_ ? Cp1251ToUtf8(a.value()) : std::string(a.value());
}

std::string TXmlAttrReader::TextOr(pugi::xml_node node, const char* name, std::string_view dflt) const {
  auto t = Text(node, name);
  return t ? *t : std::string(dflt);
}

std::int32_t TXmlAttrReader::Int32(pugi::xml_node node, const char* name, std::int32_t dflt) const {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return dflt;
  auto v = ParseInt32(a.value());
  // The message quotes the raw attribute text.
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
