/*
 * Tests the engine's local file naming, canonical XML form, code page detection and the
 * downloader's reading of its stored state and of the manifest. Most downloader tests run on a
 * fixture that points a TDownloader at fresh temporary folders, writes dbstate.xml there, and then
 * calls LoadDbState, ReadManifestStream and SelectNewUpdates in that order, since selection
 * compares the manifest's entries against the loaded state. The remaining tests call the naming,
 * checksum-path and canonical-writing functions directly, or check the pass outcome table.
 */
#include <gtest/gtest.h>

#include "agent/engine/store/LocalNames.h"
#include "agent/engine/pass/TDownloader.h"
#include "agent/engine/site/UpdXml.h"
#include "agent/engine/WindowMessages.h"
#include "platform/Text.h"
#include "tests/unit/agent/engine/EngineTestUtil.h"

namespace nxr::engine {
namespace {

using test::TempDir;
using test::WriteAll;

// The name is the text after the last '/', '\\' or ':', with a query string kept. It is refused
// when empty, made of dots and blanks, holding a control character, ending in a dot or blank,
// naming a device, or naming one of the agent's own files or their .md5, .tmp or short-name forms.
TEST(LocalName, LastComponentOrRefused) {
  const struct {
    const char* url;
    // A null name means the test expects an empty optional, not an empty string.
    const char* name;  // nullptr: refused
  } cases[] = {
      {"http://h/upd/base_17.dat", "base_17.dat"},
      {"http://h/parts/p_17_003.xml", "p_17_003.xml"},
      {"http://h/get?file=a.xml", "get?file=a.xml"},  // a query string stays
      {"http://h/get?f=a/b.xml", "b.xml"},           // its "/" counts too
      {"http://h/a\\b\\c.xml", "c.xml"},
      {"C:x.xml", "x.xml"},
      {"plain.xml", "plain.xml"},
      {"http://h/dir/", nullptr},
      {"http://h/..", nullptr},
      {"http://h/.", nullptr},
      {"http://h/...", nullptr},
      {"http://h/. .", nullptr},
      {"", nullptr},
      {"http://h/a\tb.xml", nullptr},
      // Names Windows drops a dot or blank from, or reads as a device.
      {"http://h/a.dat.", nullptr},
      {"http://h/a.dat ", nullptr},
      {"http://h/ a.dat", " a.dat"},
      {"http://h/CON", nullptr},
      {"http://h/nul.txt", nullptr},
      {"http://h/Aux.xml", nullptr},
      {"http://h/prn", nullptr},
      {"http://h/COM1", nullptr},
      {"http://h/lpt9.dat", nullptr},
      {"http://h/com1 .dat", nullptr},
      {"http://h/COM0", "COM0"},
      {"http://h/CONSOLE.dat", "CONSOLE.dat"},
      {"http://h/nulls.xml", "nulls.xml"},
      // The agent's own files in the upgrades folder, in any case.
      {"http://h/dbstate.xml", nullptr},
      {"http://h/DBState.XML", nullptr},
      {"http://h/downloadstate.log", nullptr},
      {"http://h/UpgradeComm.log", nullptr},
      {"http://h/downloadcomm.LOG", nullptr},
      {"http://h/PassOutcome.log", nullptr},
      {"http://h/base_17.dat.md5", nullptr},
      {"http://h/base_17.dat.TMP", nullptr},
      {"http://h/p_17_003.Md5", nullptr},
      {"http://h/DOWNLO~1.LOG", nullptr},
      {"http://h/dbstate.xml.bak", "dbstate.xml.bak"},
      {"http://h/my.md5.dat", "my.md5.dat"},
      {"http://h/a~b.dat", "a~b.dat"},
  };
  for (const auto& c : cases) {
    auto name = LocalNameFromUrl(c.url);
    if (c.name) {
      EXPECT_EQ(name, std::optional<std::string>(c.name)) << c.url;
    } else {
      EXPECT_FALSE(name) << c.url;
    }
  }
  // The explicit length of 16 keeps the embedded NUL in the string; built from the literal alone,
  // the string would end at it.
  EXPECT_FALSE(LocalNameFromUrl(std::string("http://h/a\0b.xml", 16)));
}

// Names whose characters a code page may replace with look-alikes or a
// default: whatever the platform makes of them, the path stays a file
// directly in the folder, and it names exactly the characters checked.
TEST(LocalName, NativeNameStaysInItsFolder) {
  // Full-width look-alikes of dot, backslash, slash, colon and letters, plus one character with no
  // cp1251 form.
  const char* const names[] = {
      "\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\xBC\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\xBCx.dll",  // ．．＼．．＼x.dll
      "\xEF\xBC\x8E\xEF\xBC\x8E",                                          // ．．
      "a\xEF\xBC\x8F" "b.xml",                                                 // a／b.xml
      "c\xEF\xBC\x9A" "evil.xml",                                              // c：evil.xml
      "x.dat\xEF\xBC\x8E",                                                      // x.dat．
      "\xEF\xBC\xA3\xEF\xBC\xAF\xEF\xBC\xAE",                            // ＣＯＮ
      "\xE5\x90\x8D.xml",                                                      // 名.xml: no cp1251 form
  };
  const std::string folder = "F/";
  for (const char* name : names) {
    // Each name must first pass the URL rule, so the check covers names that can actually reach
    // PathInFolder.
    ASSERT_TRUE(LocalNameFromUrl(std::string("http://h/") + name)) << name;
    auto path = PathInFolder(folder, name);
#ifdef _WIN32
    // The ANSI code page carries none of these exactly.
    EXPECT_FALSE(path) << name;
#endif
    // Only where a native path is produced do the remaining checks apply.
    if (!path) continue;
    // rfind with position 0 tests for a prefix: the path must begin with the folder itself.
    ASSERT_EQ(path->rfind(folder, 0), 0u);
    const std::string native = path->substr(folder.size());
    EXPECT_TRUE(IsSafeLocalName(native)) << name;
    // Converting back must give the exact UTF-8 name, so no look-alike or default character was
    // substituted on the way.
    EXPECT_EQ(platform::Utf8FromNative(native), name);
  }
  // Cyrillic names are carried by the installations' code page.
  EXPECT_TRUE(PathInFolder(folder, "\xD0\xBE\xD0\xB1\xD0\xBD.dat"));  // обн.dat
}

// The first ".xml" in the file name, matched in any case, becomes ".md5" and whatever follows it
// stays, so "a.xml.xml" gives "a.md5.xml"; with no ".xml", ".md5" is appended, so the checksum
// path never equals the part's path.
TEST(LocalName, ChecksumPathRule) {
  const struct {
    const char* path;
    const char* checksum;
  } cases[] = {
      {"/p/p_17_003.xml", "/p/p_17_003.md5"},
      {"/p/P_17_003.XML", "/p/P_17_003.md5"},
      {"/p/a.xml.xml", "/p/a.md5.xml"},
      {"/p/a.XmLdata", "/p/a.md5data"},
      {"/x.xml/InParts/p.xml", "/x.xml/InParts/p.md5"},  // the folder is never searched
      {"/p/noext", "/p/noext.md5"},                      // never the part's own path
  };
  for (const auto& c : cases) EXPECT_EQ(PartChecksumPathOf(c.path), c.checksum) << c.path;
  // Update files always get ".md5" appended to the whole name.
  EXPECT_EQ(UpdateChecksumPathOf("/u/base_17.dat"), "/u/base_17.dat.md5");
}

// Canonical writing drops the byte order mark, comments and whitespace-only text between elements,
// turns CRLF in text into LF and writes one fixed double-quoted UTF-8 declaration and a final
// newline.
TEST(CanonicalForm, FixedAndStableUnderReparse) {
  pugi::xml_document doc;
  ParseXml(doc,
           "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?>\r\n<!-- c -->\r\n<updatePart a='1'>\r\n"
           "  <data>QUJD\r\nREVG</data>\r\n</updatePart>\r\n");
  const std::string canon = WriteCanonical(doc);
  EXPECT_EQ(canon,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updatePart a=\"1\"><data>QUJD\nREVG</data>"
            "</updatePart>\n");
  pugi::xml_document again;
  ParseXml(again, canon);
  // Parsing the canonical form and writing it again gives the same bytes, so a stored document can
  // be checked against a checksum of this form.
  EXPECT_EQ(WriteCanonical(again), canon);
}

// Only a declaration at the very start of the text counts; the name matches in any case, blanks
// may surround '=', and a byte order mark, an attribute on an element or an unterminated
// declaration gives false.
TEST(Encoding, DeclaredCodePage) {
  const struct {
    const char* head;
    bool cp1251;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?>", true},
      {"<?xml version='1.0' encoding = 'Windows-1251' ?>", true},
      {"<?xml version=\"1.0\" encoding=\"CP1251\" standalone=\"yes\"?>", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", false},
      {"<?xml version=\"1.0\"?>", false},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"windows-1251\"?>", false},  // the mark wins
      {"<root encoding=\"windows-1251\"/>", false},
      {"<?xml version=\"1.0\"?><r encoding=\"windows-1251\"/>", false},
      {"<?xml version=\"1.0\" encoding=\"windows-1251", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DeclaresCp1251(c.head), c.cp1251) << c.head;
}

// A windows-1251 document reads as UTF-8 and its write-back reads the same
// again: a stored parts list names the same files as the one fetched.
TEST(Encoding, Cp1251DocumentSurvivesWriteBack) {
  const std::string fetched =
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?><root><update>"
      "<p id='1' file='http://h/\xEE\xE1\xED_1.xml' size='3' md5='x'/>"  // обн_1.xml
      "<p id='2' file='http://h/b.xml' size='3' md5='y'/></update></root>";
  // Both the copying parse and the in-place parse over a separate buffer must convert the same
  // way.
  for (bool inPlace : {false, true}) {
    pugi::xml_document doc;
    std::string buffer = fetched;
    if (inPlace) {
      ParseXmlInPlace(doc, buffer);
    } else {
      ParseXml(doc, fetched);
    }
    TSpecObjectList<TUpdatePart> first(true), again(true);
    ASSERT_TRUE(TDownloader::ReadPartsList(doc, first, nullptr));
    // The cp1251 bytes of the file name come out as UTF-8.
    EXPECT_EQ(first[0]->FileUrl, "http://h/обн_1.xml");
    const std::string stored = WriteCanonical(doc);
    // The stored copy carries the canonical UTF-8 declaration rather than windows-1251, so
    // rereading it does not convert the UTF-8 bytes a second time.
    EXPECT_EQ(stored.rfind(kCanonicalDeclaration, 0), 0u);
    EXPECT_NE(stored.find("обн_1.xml"), std::string::npos);
    pugi::xml_document reread;
    ParseXml(reread, stored);
    ASSERT_TRUE(TDownloader::ReadPartsList(reread, again, nullptr));
    ASSERT_EQ(again.Count(), 2);
    EXPECT_EQ(again[0]->FileUrl, first[0]->FileUrl);
  }
}

// A downloader over a fresh pair of folders.
struct Fixture : ::testing::Test {
  // Each test gets its own folder, removed with everything in it when the fixture is destroyed.
  TempDir dir;
  TDownloader d{0};
  Fixture() {
    // Folder creates the directory and ends the path with "/", so file names can be appended
    // directly.
    d.Locations.UpgradesFolder = dir.Folder("upg");
    d.Locations.PartsFolder = dir.Folder("upg/InParts");
    d.Locations.DbStateFile = d.Locations.UpgradesFolder + "dbstate.xml";
    d.Locations.DownloadStateFile = d.Locations.UpgradesFolder + "downloadstate.log";
    d.Locations.UpgradeCommandFile = d.Locations.UpgradesFolder + "upgradecomm.log";
  }
  void DbState(const std::string& rows) {
    WriteAll(d.Locations.DbStateFile, "<?xml version=\"1.0\"?><root><updateInfo>" + rows + "</updateInfo></root>");
  }
  // Ids lists the downloader's updates in their current order.
  std::vector<int> Ids() {
    std::vector<int> ids;
    for (const TUpdateItem* u : d.Updates) ids.push_back(u->Id);
    return ids;
  }
};

using LoadDbStateTest = Fixture;

// A missing file, unparsable XML, a missing or empty updateInfo, a non-numeric id or a date not in
// day.month.year hour:minute:second form makes loading fail; a row without attributes beside a
// good one does not.
TEST_F(LoadDbStateTest, NeedsRowsThatConvert) {
  EXPECT_FALSE(d.LoadDbState());  // missing
  const struct {
    const char* xml;
    bool ok;
  } cases[] = {
      {"<root><updateInfo><u id='5' date='01.02.2025 10:00:00'/></updateInfo></root>", true},
      {"<root><updateInfo><u id='5'/><u/></updateInfo></root>", true},
      {"<root/>", false},
      {"<root><updateInfo/></root>", false},
      {"<root><updateInfo><u id='x'/></updateInfo></root>", false},
      {"<root><updateInfo><u id='5' date='soon'/></updateInfo></root>", false},
      {"<root><updateInfo><u id='5'", false},
  };
  for (const auto& c : cases) {
    WriteAll(d.Locations.DbStateFile, c.xml);
    EXPECT_EQ(d.LoadDbState(), c.ok) << c.xml;
  }
}

// The manifest, parts lists and the local state hold a line per entry: one
// beyond the bound is refused before it is parsed.
TEST_F(LoadDbStateTest, ListDocumentsAreBounded) {
  // The lambda repeats one row until the text reaches at least the given byte count.
  auto rows = [](std::size_t bytes) {
    std::string r;
    while (r.size() < bytes) r += "<u id='5'/>";
    return r;
  };
  const std::size_t limit = static_cast<std::size_t>(kMaxListDocumentBytes);
  DbState(rows(limit / 2));
  EXPECT_TRUE(d.LoadDbState());
  // Rows filling the whole bound plus the surrounding tags exceed it, while half the bound loads.
  DbState(rows(limit));
  EXPECT_FALSE(d.LoadDbState());

  const std::string manifest = "<root><Updates>" + rows(limit) + "</Updates></root>";
  // An oversized manifest is refused with EXmlError before any entry is read.
  EXPECT_THROW(d.ReadManifestStream(manifest, false), EXmlError);

  // A parts list beyond the bound is not read, so nothing is deleted for it.
  auto* u = new TUpdateItem;
  u->PartsUrl = "http://h/list.xml";
  u->InPlace = true;
  d.Updates.Add(u);
  // The first entry names p.xml, which RemoveFinishedParts would otherwise consider for deletion.
  std::string list = "<root><update><p id='1' file='http://h/p.xml'/>";
  while (list.size() < limit) list += "<p id='2' file='http://h/q.xml'/>";
  WriteAll(d.Locations.PartsFolder + "list.xml", list + "</update></root>");
  WriteAll(d.Locations.PartsFolder + "p.xml", "x");
  d.RemoveFinishedParts();
  EXPECT_TRUE(test::Exists(d.Locations.PartsFolder + "p.xml"));
  EXPECT_TRUE(test::Exists(d.Locations.PartsFolder + "list.xml"));
}

using SelectionTest = Fixture;

// Selection drops the installed ids 3 and 9, id 11 without a parts list, id 12 with state 1 and id
// 13 with no state, leaving 4 and 10 in manifest order.
TEST_F(SelectionTest, KeepsOfferedUninstalledUpdatesInOrder) {
  DbState("<u id='5'/><u id='3'/><u id='9'/>");
  ASSERT_TRUE(d.LoadDbState());
  d.ReadManifestStream(
      "<root><Updates>"
      "<update state='0' id='3' inparts='http://h/l3.xml'/>"
      "<update state='0' id='4' inparts='http://h/l4.xml'/>"
      "<update state='0' id='9' inparts='http://h/l9.xml'/>"
      "<update state='0' id='10' inparts='http://h/l10.xml'/>"
      "<update state='0' id='11'/>"
      "<update state='1' id='12' inparts='http://h/l12.xml'/>"
      "<update id='13' inparts='http://h/l13.xml'/>"
      "</Updates></root>",
      false);
  EXPECT_EQ(d.SelectNewUpdates(), 2);
  EXPECT_EQ(Ids(), (std::vector<int>{4, 10}));
  bool found = false;
  // FindStateIndex gives the position in the loaded state, so id 9, third in dbstate.xml, is at
  // index 2.
  EXPECT_EQ(d.FindStateIndex(9, found), 2);
  EXPECT_TRUE(found);
  d.FindStateIndex(4, found);
  EXPECT_FALSE(found);
}

// With IgnoreState, entries with state 1 or no state are taken, but entry 14 still lacks a parts
// list and is skipped.
TEST_F(SelectionTest, IgnoreStateTakesWithheldButNeverAbsentInparts) {
  DbState("<u id='1'/>");
  ASSERT_TRUE(d.LoadDbState());
  d.IgnoreState = true;
  d.ReadManifestStream(
      "<root><Updates><update state='1' id='12' inparts='http://h/l.xml' updver='x'/>"
      "<update id='13' inparts='http://h/l.xml' updver='2'/><update state='0' id='14'/></Updates></root>",
      false);
  EXPECT_EQ(d.SelectNewUpdates(), 2);
  EXPECT_EQ(Ids(), (std::vector<int>{12, 13}));
  // The non-numeric updver 'x' leaves UpdVer at 1, and the entry with no state attribute reads as
  // -1.
  EXPECT_EQ(d.Updates[0]->UpdVer, 1);
  EXPECT_EQ(d.Updates[1]->UpdVer, 2);
  EXPECT_EQ(d.Updates[1]->State, -1);
}

// Entry 8's ISO date throws EConvertError after entry 7 is stored, so entry 9 is never read.
TEST(Manifest, ConversionErrorKeepsEntriesBefore) {
  TDownloader d(0);
  EXPECT_THROW(d.ReadManifestStream("<root><Updates>"
                                    "<update state='0' id='7' date='02.03.2025' descr='\xD2\xE5\xF1\xF2'"
                                    " md5=' ABCDEF0123456789ABCDEF0123456789 \r\n' updver='2'/>"
                                    "<update state='0' id='8' date='2025-03-02'/>"
                                    "<update state='0' id='9'/></Updates></root>",
                                    false),
               EConvertError);
  ASSERT_EQ(d.Updates.Count(), 1);
  const TUpdateItem& u = *d.Updates[0];
  EXPECT_EQ(u.Id, 7);
  // 45718 is 2 March 2025 counted in days from 30 December 1899, with the date read as
  // day.month.year.
  EXPECT_EQ(u.Date, 45718.0);
  // Blanks and the CR LF around the checksum are trimmed.
  EXPECT_EQ(u.Md5(), "ABCDEF0123456789ABCDEF0123456789");
  // No declared code page: the bytes are taken as they are.
  EXPECT_EQ(u.Descr, "\xD2\xE5\xF1\xF2");

  // A read with false replaces the list, and the declared windows-1251 turns the description into
  // UTF-8.
  d.ReadManifestStream("<?xml version=\"1.0\" encoding=\"windows-1251\"?><root><Updates>"
                       "<update state='0' id='1' descr='\xD2\xE5\xF1\xF2'/></Updates></root>",
                       false);
  ASSERT_EQ(d.Updates.Count(), 1);
  EXPECT_EQ(d.Updates[0]->Descr, "Тест");
  // A read with true appends to the entries already held.
  d.ReadManifestStream("<root><Updates><update state='0' id='2'/></Updates></root>", true);
  EXPECT_EQ(d.Updates.Count(), 2);
  d.ReadManifestStream("<root><Other/></root>", false);  // no Updates: nothing changes
  EXPECT_EQ(d.Updates.Count(), 2);
  EXPECT_THROW(d.ReadManifestStream("<root><Updates>", false), EXmlError);
  // A state too large for the integer field is a conversion error, not an XML error.
  EXPECT_THROW(d.ReadManifestStream("<root><Updates><update state='99999999999'/></Updates></root>", false),
               EConvertError);
}

// Each of the four combinations of in-place and failed maps to a fixed window message and state
// code.
TEST(PassOutcome, Table) {
  const struct {
    bool inPlace, failed;
    std::uint32_t message;
    int state;
  } cases[] = {
      {true, false, WM_UPD_IDLE, 2},
      {true, true, WM_UPD_INCOMPLETE, 6},
      {false, true, WM_UPD_FAILED, -1},
      {false, false, WM_UPD_ALL_LOADED, 0},
  };
  for (const auto& c : cases) {
    const TPassOutcome o = TDownloader::PassOutcome(c.inPlace, c.failed);
    EXPECT_EQ(o.Message, c.message);
    EXPECT_EQ(o.StateCode, c.state);
  }
}

}  // namespace
}  // namespace nxr::engine
