#pragma once
// Reading and writing the engine's XML documents with pugixml.
//
// Elements are found by name among the children of the element above (the
// first match counts); attributes are read as possibly absent values. Texts
// come out as UTF-8: a document that declares windows-1251 is converted, any
// other is taken as UTF-8 (UTF-16 and UTF-32 are recognised by pugixml).
//
// Canonical form. A part document is stored as the engine writes the parsed
// document back, and its digest is taken over that file, so the form must be
// the same on every platform and in the publisher:
//   <?xml version="1.0" encoding="UTF-8"?>  followed by one "\n",
//   the elements as pugixml 1.13 writes them with format_raw (no indentation,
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

// Documents larger than this are refused as unreadable: no document the
// engine reads needs more, and a damaged or hostile file must not exhaust memory.
inline constexpr std::uint64_t kMaxXmlDocumentBytes = 512ull << 20;

// Parses bytes (encoding taken from the content). Throws EXmlError.
void ParseXml(pugi::xml_document& doc, std::string_view bytes);
// Parses a buffer in place; the buffer must outlive the document. Throws EXmlError.
void ParseXmlInPlace(pugi::xml_document& doc, std::string& buffer);
// Reads a whole file (at most kMaxXmlDocumentBytes) into buffer. Throws EXmlError.
void ReadXmlFile(const std::string& path, std::string& buffer);
// ReadXmlFile + ParseXml.
void LoadXmlFile(pugi::xml_document& doc, const std::string& path);

// The canonical form described above.
std::string WriteCanonical(const pugi::xml_document& doc);
extern const char* const kCanonicalDeclaration;

// First child element of that name; null when none.
pugi::xml_node FindChild(pugi::xml_node parent, const char* name);

// Attribute access with the document's encoding.
class TXmlAttrReader {
 public:
  explicit TXmlAttrReader(const pugi::xml_document& doc);

  std::optional<std::string> Text(pugi::xml_node node, const char* name) const;
  std::string TextOr(pugi::xml_node node, const char* name, std::string_view dflt = {}) const;
  // Absent: dflt. Present but not an integer: EConvertError.
  std::int32_t Int32(pugi::xml_node node, const char* name, std::int32_t dflt) const;
  std::int64_t Int64(pugi::xml_node node, const char* name, std::int64_t dflt) const;

 private:
  bool cp1251_ = false;
};

}  // namespace nxr::engine
