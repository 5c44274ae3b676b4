#pragma once
// Reading and writing the engine's XML documents with pugixml.
//
// Elements are found by name among the children of the element above (the
// first match counts); attributes are read as possibly absent values. Texts
// come out as UTF-8: a document whose declaration names windows-1251 (or
// cp1251) is converted to UTF-8 before it is parsed, any other is taken as
// UTF-8 (UTF-16 and UTF-32 are recognised by pugixml). A document written
// back is always UTF-8 under a UTF-8 declaration, so reading it again gives
// the same texts.
//
// Canonical form. A part document is stored as the engine writes the parsed
// document back, and its digest is taken over that file, so the form must be
// the same on every platform and in the publisher:
//   <?xml version="1.0" encoding="UTF-8"?>  followed by one "\n",
//   the elements as pugixml 1.13 writes them with format_raw (the build
//   refuses any other pugixml version: a change in its output would change
//   the digest of every stored part) (no indentation,
//   no line breaks between nodes), UTF-8, no byte order mark, attributes in
//   double quotes, comments, processing instructions and the original
//   declaration dropped, whitespace-only text dropped, line ends inside text
//   normalised to "\n" by the parser,
//   then one "\n". Never "\r\n".
// WriteCanonical(Parse(WriteCanonical(d))) == WriteCanonical(d).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace nxr::engine {

// A document that cannot be read or parsed.
struct EXmlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// An attribute value that does not convert (not an integer, not a date).
struct EConvertError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Documents larger than these are refused as unreadable, so that a damaged or
// hostile document cannot exhaust memory (pugixml holds a node of some tens of
// bytes for every element and attribute). Part documents carry a part of an
// update, at most 8 MiB of it as the publisher makes them (11.2 MiB of
// base64), and are scanned rather than parsed (PartDocument.h); the body of
// each is held in memory while it is checked, so this bounds what a pass
// holds whatever a server sends. The manifest, the parts lists and
// "dbstate.xml" hold a line per update or part and never need more than a
// few MiB.
inline constexpr std::uint64_t kMaxXmlDocumentBytes = 12ull << 20;
inline constexpr std::uint64_t kMaxListDocumentBytes = 4ull << 20;

// Parses bytes (encoding taken from the content). Throws EXmlError, also when
// there are more than maxBytes.
void ParseXml(pugi::xml_document& doc, std::string_view bytes,
              std::uint64_t maxBytes = kMaxXmlDocumentBytes);
// Parses a buffer in place; the buffer must outlive the document (a
// windows-1251 document is converted inside the buffer first). Throws EXmlError.
void ParseXmlInPlace(pugi::xml_document& doc, std::string& buffer);
// Reads a whole file (at most maxBytes) into buffer. Throws EXmlError.
void ReadXmlFile(const std::string& path, std::string& buffer,
                 std::uint64_t maxBytes = kMaxXmlDocumentBytes);
// ReadXmlFile + ParseXml. The manifest, parts lists and "dbstate.xml" are
// loaded with kMaxListDocumentBytes.
void LoadXmlFile(pugi::xml_document& doc, const std::string& path,
                 std::uint64_t maxBytes = kMaxXmlDocumentBytes);
// True when the document's declaration names windows-1251 or cp1251.
bool DeclaresCp1251(std::string_view bytes);

// The canonical form described above.
std::string WriteCanonical(const pugi::xml_document& doc);
extern const char* const kCanonicalDeclaration;

// First child element of that name; null when none.
pugi::xml_node FindChild(pugi::xml_node parent, const char* name);

// Attribute access (texts are UTF-8 already, see above).
class TXmlAttrReader {
 public:
  explicit TXmlAttrReader(const pugi::xml_document& doc);

  std::optional<std::string> Text(pugi::xml_node node, const char* name) const;
  std::string TextOr(pugi::xml_node node, const char* name, std::string_view dflt = {}) const;
  // Absent: dflt. Present but not an integer: EConvertError.
  std::int32_t Int32(pugi::xml_node node, const char* name, std::int32_t dflt) const;
  std::int64_t Int64(pugi::xml_node node, const char* name, std::int64_t dflt) const;
};

}  // namespace nxr::engine
