// Part documents are scanned, not parsed into a tree; what the scanner takes
// must be exactly what the tree reader takes and writes back.
#include "agent/engine/site/PartDocument.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/engine/site/UpdXml.h"

namespace nxr::engine {
namespace {

// Reference result: the tree reader parses the bytes and writes them back in canonical form. For
// every accepted document the scanner's canonical output must equal this byte for byte.
std::string TreeCanonical(std::string_view bytes) {
  pugi::xml_document doc;
  ParseXml(doc, bytes);
  return WriteCanonical(doc);
}

TEST(PartDocument, AcceptedShapesMatchTheTreeReader) {
  // Accepted variations: either quote style and any encoding label in the declaration, a UTF-8
  // byte order mark, CRLF and lone CR line ends, spaces before '>', an empty or self-closed data
  // element, text that is whitespace only or padded, comments outside the data element, and ASCII
  // punctuation in the text.
  const char* accepted[] = {
      "<updatePart><data>QUJD</data></updatePart>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updatePart><data>QUJD</data></updatePart>\n",
      "<?xml version='1.0' encoding='windows-1251' ?>\r\n<updatePart>\r\n  <data>QU\r\nJD\rRA==\n</data>\r\n</updatePart>",
      "\xEF\xBB\xBF<updatePart ><data >QUJD</data ></updatePart >",
      "<updatePart><data/></updatePart>",
      "<updatePart><data></data></updatePart>",
      "<updatePart><data> \n\t </data></updatePart>",
      "<updatePart><data>  QUJD  </data></updatePart>",
      "<?xml version=\"1.0\"?>\r\n<!-- c -->\r\n<updatePart><!--a-->\r\n<data>QUJD</data><!-- b --></updatePart><!---->",
      "  <updatePart><data>!#$%()*+,-./:;=?@[]^_`{|}~\"'</data></updatePart>  \n",
  };
  for (const char* doc : accepted) {
    SCOPED_TRACE(doc);
    const auto canonical = CanonicalPartDocument(doc);
    // An empty result means refusal; the assert stops this row before the dereference below.
    ASSERT_TRUE(canonical);
    EXPECT_EQ(*canonical, TreeCanonical(doc));
    // The stored form reads back as itself.
    EXPECT_EQ(CanonicalPartDocument(*canonical), canonical);
  }
  // PartDocumentData returns the text as written, not its canonical form: the leading newline and
  // the CRLF stay in place.
  EXPECT_EQ(PartDocumentData("<updatePart><data>\nQU\r\nJD</data></updatePart>"), "\nQU\r\nJD");
  // Text that is only whitespace comes back as an empty string, which is an accepted result, not a
  // refusal.
  EXPECT_EQ(PartDocumentData("<updatePart><data> </data></updatePart>"), "");
}

TEST(PartDocument, AnythingElseIsRefused) {
  // Each entry breaks one rule: no input, a missing or repeated data element, a stray element,
  // markup, a reference, CDATA or a comment inside the text, a DOCTYPE, attributes, unclosed or
  // mismatched tags, wrong letter case, a non-ASCII byte or bare '>' in the text, a processing
  // instruction, a malformed declaration, or a comment before the declaration.
  const char* refused[] = {
      "",
      "<updatePart/>",
      "<updatePart></updatePart>",
      "<updatePart><data>QUJD</data></updatePart><x/>",
      "<updatePart><data>QUJD</data><data>QUJD</data></updatePart>",
      "<updatePart><a/><data>QUJD</data></updatePart>",
      "<updatePart><data>QU<a/>JD</data></updatePart>",
      "<updatePart><data>QU&amp;JD</data></updatePart>",
      "<updatePart><data>QU&#65;JD</data></updatePart>",
      "<updatePart><data><![CDATA[QUJD]]></data></updatePart>",
      "<updatePart><data>QU<!-- c -->JD</data></updatePart>",
      "<!DOCTYPE x><updatePart><data>QUJD</data></updatePart>",
      "<updatePart id=\"1\"><data>QUJD</data></updatePart>",
      "<updatePart><data x='1'>QUJD</data></updatePart>",
      "<updatePart><data>QUJD</data>",
      "<updatePart><!-- never closed <data>QUJD</data></updatePart>",
      "<!-- c --><?xml version=\"1.0\"?><updatePart><data>QUJD</data></updatePart>",
      "<updatePart><data>QUJD</updatePart>",
      "<updatepart><data>QUJD</data></updatepart>",
      "<updatePart><data>QU\xD0\x96JD</data></updatePart>",
      "<updatePart><data>QU>JD</data></updatePart>",
      "<?xml version=\"1.0\"?><?pi x?><updatePart><data>QUJD</data></updatePart>",
      "<?xml version=1.0?><updatePart><data>QUJD</data></updatePart>",
      "<?xmlversion=\"1.0\"?><updatePart><data>QUJD</data></updatePart>",
      "<r><a/><a/><a/></r>",
  };
  for (const char* doc : refused) {
    SCOPED_TRACE(doc);
    // Both entry points must refuse each entry, so neither accepts a document the other would turn
    // down.
    EXPECT_FALSE(PartDocumentData(doc));
    EXPECT_FALSE(CanonicalPartDocument(doc));
  }
  // A NUL inside the text, which a C string above cannot show.
  EXPECT_FALSE(PartDocumentData(std::string_view("<updatePart><data>QU\0JD</data></updatePart>", 43)));
}

}  // namespace
}  // namespace nxr::engine
