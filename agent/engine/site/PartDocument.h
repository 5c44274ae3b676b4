#pragma once
// Part documents read without a tree.
//
// A part document carries one text, the base64 slice of an update, in
// <updatePart><data>...</data></updatePart>. A document of that size parsed
// into a tree costs many times its size in memory when a server fills it
// with elements instead of text, so part documents are scanned instead, and
// anything but that one shape is refused:
//   an optional UTF-8 byte order mark, an optional declaration
//   <?xml ...?> (name="value" pairs only, ASCII), then, with blanks (space,
//   tab, CR, LF) and comments allowed between the tags and around them:
//   <updatePart>, <data>TEXT</data> or <data/>, </updatePart>.
//   No attributes on either element, no other element, no processing
//   instruction, CDATA section, character or entity reference or DOCTYPE
//   anywhere, no comment inside the text.
//   TEXT is printable ASCII, tabs and line ends, without '<', '>' or '&'.
// Every document accepted here is one that the tree reader (UpdXml.h) reads
// too, and CanonicalPartDocument returns exactly what WriteCanonical writes
// for it; the fuzz target checks that on every input.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nxr::engine {

// The data text as it stands in bytes (line ends not normalised; they are
// not base64 characters and the decoder skips them), or nullopt when bytes
// are not a part document of the shape above. An empty or blank text is
// returned as empty.
std::optional<std::string_view> PartDocumentData(std::string_view bytes);

// The canonical stored form of a part document (UpdXml.h), or nullopt when
// bytes are not a part document of the shape above.
std::optional<std::string> CanonicalPartDocument(std::string_view bytes);
// The same form handed to sink in pieces (pieces of bytes where the text is
// unchanged), so that a large document needs no second copy in memory.
// False, with nothing handed over, when bytes are not a part document.
bool WriteCanonicalPartDocument(std::string_view bytes, const std::function<void(std::string_view)>& sink);

}  // namespace nxr::engine
