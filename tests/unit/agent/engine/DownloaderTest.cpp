/*
 * Tests TDownloader's local file work: putting an update together from stored part documents,
 * checking and storing parts, deciding whether an update is in place, tidying finished parts and
 * reading parts lists. A fixture points the downloader's upgrades and parts folders into a fresh
 * temporary directory and clears the global cancel flag around each test. Tests store parts
 * through a helper, call one downloader method and then inspect the files left in those folders.
 * The last argument of AssembleUpdate picks the layout: with 1 the base64 text of all parts is
 * joined in id order before decoding, with 2 each part's text decodes on its own.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "agent/engine/Common.h"
#include "agent/engine/base/TBase64Decoder.h"
#include "agent/engine/pass/TDownloader.h"
#include "tests/unit/agent/engine/EngineTestUtil.h"

namespace nxr::engine {
namespace {

using test::Exists;
using test::ReadAll;
using test::StorePart;
using test::TempDir;
using test::WriteAll;

// A new fixture per test means each test starts with an empty upgrades folder and parts folder.
struct DownloaderTest : ::testing::Test {
  TempDir dir;
  TDownloader d{0};
  TSpecObjectList<TUpdatePart> parts{true};
  std::string upg, inParts;
  DownloaderTest() {
    // StopRequested is a global cancel flag; AssemblyFailures sets it, so it is cleared here and
    // again in the destructor to keep one test's cancel from failing the next.
    StopRequested = false;
    // The same string goes to the downloader and to the assertions, which append file names to it
    // directly.
    upg = d.Locations.UpgradesFolder = dir.Folder("upg");
    inParts = d.Locations.PartsFolder = dir.Folder("upg/InParts");
  }
  ~DownloaderTest() override { StopRequested = false; }
  // The cast to unsigned char keeps std::toupper from receiving a negative value for bytes above
  // 0x7F, which is undefined.
  static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // Reads the list's order after assembly, which shows that AssembleUpdate sorts the list by id in
  // place.
  std::vector<int> PartIds() {
    std::vector<int> ids;
    for (const TUpdatePart* p : parts) ids.push_back(p->Id);
    return ids;
  }
};

// The 1000 bytes encode to 1336 characters; the cuts at 301 (75*4+1), 703 (175*4+3) and 706
// (176*4+2) fall inside groups of four, which only decodes because layout 1 joins all the text
// first.
TEST_F(DownloaderTest, JoinedTextSplitInsideGroupsOfFour) {
  const std::string data = test::RandomBytes(1000, 1);
  const std::string text = Base64Encode(data);
  // Stored in document order 3, 1, 4, 2; cut at 1, 3 and 2 characters into a group.
  std::vector<std::string> pieces = {text.substr(0, 301), text.substr(301, 402), text.substr(703, 3),
                                     text.substr(706)};
  for (int id : {3, 1, 4, 2}) StorePart(d, parts, id, pieces[static_cast<std::size_t>(id - 1)]);
  // A successful assembly leaves the decoded file, a .md5 file holding the expected digest, and no
  // .tmp file.
  ASSERT_TRUE(d.AssembleUpdate("base_17.dat", TMd5::Of(data), parts, 1));
  EXPECT_EQ(PartIds(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ReadAll(upg + "base_17.dat"), data);
  EXPECT_EQ(ReadAll(upg + "base_17.dat.md5"), TMd5::Of(data));
  EXPECT_FALSE(Exists(upg + "base_17.dat.tmp"));
}

// In layout 2 each part decodes alone: 301 bytes give 404 characters ending in padding, so joining
// the texts first would not decode; the parts are stored 2 then 1 and still come out as a then b.
TEST_F(DownloaderTest, TextPerPartJoinedInIdOrder) {
  const std::string a = test::RandomBytes(301, 2), b = test::RandomBytes(77, 3);
  StorePart(d, parts, 2, Base64Encode(b));
  StorePart(d, parts, 1, Base64Encode(a));
  ASSERT_TRUE(d.AssembleUpdate("u.dat", TMd5::Of(a + b), parts, 2));
  EXPECT_EQ(PartIds(), (std::vector<int>{1, 2}));
  EXPECT_EQ(ReadAll(upg + "u.dat"), a + b);
  EXPECT_FALSE(Exists(upg + "u.dat.tmp"));
}

TEST_F(DownloaderTest, DigestMismatchLeavesNoFinalFileAndNoChecksum) {
  const std::string data = "0123456789";
  // A fresh list per round, so each layout sees the same single part.
  for (int updver : {1, 2}) {
    TSpecObjectList<TUpdatePart> list(true);
    StorePart(d, list, 1, Base64Encode(data));
    EXPECT_FALSE(d.AssembleUpdate("m.dat", TMd5::Of("other"), list, updver)) << updver;
    EXPECT_FALSE(Exists(upg + "m.dat"));
    EXPECT_FALSE(Exists(upg + "m.dat.md5"));
  }
  EXPECT_TRUE(Exists(upg + "m.dat.tmp"));  // the last (updver 2) assembly file stays for the next attempt
}

// Layout 2 refuses a target that already exists and leaves it and its checksum untouched; layout 1
// replaces it.
TEST_F(DownloaderTest, ExistingTargetFailsTextPerPartButIsReplacedWhenJoined) {
  const std::string data = "payload";
  StorePart(d, parts, 1, Base64Encode(data));
  WriteAll(upg + "t.dat", "old");
  EXPECT_FALSE(d.AssembleUpdate("t.dat", TMd5::Of(data), parts, 2));
  EXPECT_EQ(ReadAll(upg + "t.dat"), "old");
  EXPECT_FALSE(Exists(upg + "t.dat.md5"));
  EXPECT_TRUE(d.AssembleUpdate("t.dat", TMd5::Of(data), parts, 1));
  EXPECT_EQ(ReadAll(upg + "t.dat"), data);
}

TEST_F(DownloaderTest, AssemblyFailures) {
  const std::string data = "payload";
  EXPECT_FALSE(d.AssembleUpdate("e.dat", TMd5::Of(""), parts, 2));  // no parts
  StorePart(d, parts, 1, Base64Encode(data));
  // An empty name, "." or "..", or a name with a separator is refused, since it would not name a
  // file inside the upgrades folder.
  for (const char* refused : {"..", ".", "", "a/b"})
    EXPECT_FALSE(d.AssembleUpdate(refused, TMd5::Of(data), parts, 2)) << refused;
  // A part document without data, then a missing part document.
  WriteAll(*d.PartLocalPath(*parts[0]), "<updatePart/>");
  // A part document with no data element.
  EXPECT_FALSE(d.AssembleUpdate("f.dat", TMd5::Of(data), parts, 1));
  // A part document cut off in the middle of the data element.
  WriteAll(*d.PartLocalPath(*parts[0]), "<updatePart><data>garbage!!</da");
  EXPECT_FALSE(d.AssembleUpdate("f.dat", TMd5::Of(data), parts, 1));
  // The data element holds text that is not valid base64.
  WriteAll(*d.PartLocalPath(*parts[0]), "<updatePart><data>\x01\xff=@@==Z</data></updatePart>");
  EXPECT_FALSE(d.AssembleUpdate("f.dat", TMd5::Of(data), parts, 2));
  std::filesystem::remove(*d.PartLocalPath(*parts[0]));
  // The part's file is gone altogether.
  EXPECT_FALSE(d.AssembleUpdate("f.dat", TMd5::Of(data), parts, 1));
  EXPECT_FALSE(Exists(upg + "f.dat"));
  // A part whose address is refused.
  parts[0]->FileUrl = "http://h/..";
  // A part whose address ends in ".." has no accepted local name, so assembly fails before reading
  // anything.
  EXPECT_FALSE(d.AssembleUpdate("f.dat", TMd5::Of(data), parts, 2));
  // A cancelled pass.
  TSpecObjectList<TUpdatePart> good(true);
  StorePart(d, good, 1, Base64Encode(data));
  // With the cancel flag set, assembly gives up and writes no final file.
  StopRequested = true;
  EXPECT_FALSE(d.AssembleUpdate("s.dat", TMd5::Of(data), good, 1));
  EXPECT_FALSE(Exists(upg + "s.dat"));
}

// FindFirstBadPart gives -1 when every part checks out (or there are none), otherwise it names the
// first failing part; here ids 1 to 3 match list order.
TEST_F(DownloaderTest, FindFirstBadPart) {
  EXPECT_EQ(d.FindFirstBadPart(parts), -1);  // empty
  for (int id : {1, 2, 3}) StorePart(d, parts, id, Base64Encode("part" + std::to_string(id)));
  EXPECT_EQ(d.FindFirstBadPart(parts), -1);
  // Capital letters with blanks and a line end around them still match.
  std::string upper = parts[0]->Md5();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The checksum file's text is compared after trimming blanks and line ends and without regard to
  // case.
  WriteAll(*d.PartChecksumPath(*parts[0]), "  " + upper + "\r\n");
  EXPECT_EQ(d.FindFirstBadPart(parts), -1);
  // A missing checksum file makes the second part bad even though its document is intact.
  std::filesystem::remove(*d.PartChecksumPath(*parts[1]));
  EXPECT_EQ(d.FindFirstBadPart(parts), 2);
  WriteAll(*d.PartChecksumPath(*parts[1]), parts[1]->Md5());
  // The document no longer has the digest its checksum file states.
  WriteAll(*d.PartLocalPath(*parts[2]), test::CanonicalPart("tampered"));
  EXPECT_EQ(d.FindFirstBadPart(parts), 3);
  // The list's own digest is what counts: part 1 now fails and, being scanned first, is reported
  // before part 3.
  parts[0]->SetMd5(TMd5::Of("something else"));  // the list says another digest
  EXPECT_EQ(d.FindFirstBadPart(parts), 1);
}

TEST_F(DownloaderTest, PartCheckOutcomes) {
  StorePart(d, parts, 1, Base64Encode("part"));
  const TUpdatePart& p = *parts[0];
  const std::string path = *d.PartLocalPath(p), checksum = *d.PartChecksumPath(p);
  const std::string doc = ReadAll(path);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    TPartCheck expected;
  };
  // An empty or oversized checksum file counts as naming another digest, not as a missing file.
  const Case cases[] = {
      {"both files in place", [] {}, TPartCheck::Present},
      {"digest in capitals with blanks", [&] { WriteAll(checksum, " " + Upper(p.Md5()) + "\r\n"); },
       TPartCheck::Present},
      {"no part file", [&] { std::filesystem::remove(path); }, TPartCheck::Missing},
      {"no checksum file", [&] { std::filesystem::remove(checksum); }, TPartCheck::Missing},
      {"checksum file names another digest", [&] { WriteAll(checksum, TMd5::Of("other")); },
       TPartCheck::ChecksumTextDiffers},
      {"empty checksum file", [&] { WriteAll(checksum, "  "); }, TPartCheck::ChecksumTextDiffers},
      {"oversized checksum file", [&] { WriteAll(checksum, std::string(8192, 'a')); },
       TPartCheck::ChecksumTextDiffers},
      {"part file changed after its checksum", [&] { WriteAll(path, test::CanonicalPart("x")); },
       TPartCheck::DigestDiffers},
  };
  for (const Case& c : cases) {
    // Both files are restored before each case, so every arrange step starts from a present,
    // matching part.
    WriteAll(path, doc);
    WriteAll(checksum, p.Md5());
    c.arrange();
    EXPECT_EQ(d.CheckPart(p), c.expected) << c.what;
    // IsPartPresent holds exactly when CheckPart gives Present.
    EXPECT_EQ(d.IsPartPresent(p), c.expected == TPartCheck::Present) << c.what;
  }
  // A part with a refused address reports Missing rather than failing.
  TUpdatePart refused;
  refused.FileUrl = "http://h/..";
  EXPECT_EQ(d.CheckPart(refused), TPartCheck::Missing);
}

TEST_F(DownloaderTest, StoredPartsKeepTheirFormAndTheirCheck) {
  auto* p = new TUpdatePart;
  p->Id = 1;
  p->FileUrl = "http://h/parts/p_1.xml";
  const std::string canonical = test::CanonicalPart(Base64Encode("stored part"));
  // The part's digest is that of the canonical form, which is what the downloader stores and
  // checks.
  p->SetMd5(TMd5::Of(canonical));
  parts.Add(p);
  const std::string path = *d.PartLocalPath(*p), checksum = *d.PartChecksumPath(*p);

  // The published form: written as it came, checked.
  EXPECT_TRUE(d.StorePart(*p, path, checksum, canonical));
  EXPECT_EQ(ReadAll(path), canonical);
  EXPECT_EQ(ReadAll(checksum), p->Md5());
  EXPECT_EQ(d.CheckPart(*p), TPartCheck::Present);

  // Another form of the same document: stored in the canonical form, whose
  // digest is the part's.
  const std::string loose = "<?xml version=\"1.0\"?>\r\n<!-- c -->\r\n<updatePart>\r\n  <data>" +
                            Base64Encode("stored part") + "</data>\r\n</updatePart>\r\n";
  ASSERT_NE(loose, canonical);
  // A differently formatted copy of the same document is rewritten in canonical form; its digest
  // then matches, so StorePart returns true.
  EXPECT_TRUE(d.StorePart(*p, path, checksum, loose));
  EXPECT_EQ(ReadAll(path), canonical);

  // A document whose canonical form has another digest: stored, not checked.
  const std::string other = test::CanonicalPart(Base64Encode("other part"));
  // A well-formed document with another canonical digest is still written, but StorePart returns
  // false and the part then fails its check.
  EXPECT_FALSE(d.StorePart(*p, path, checksum, other));
  EXPECT_EQ(ReadAll(path), other);
  EXPECT_EQ(d.CheckPart(*p), TPartCheck::DigestDiffers);

  // Not a document at all: nothing written.
  EXPECT_TRUE(d.StorePart(*p, path, checksum, canonical));
  // A document that does not parse throws EXmlError before anything is written, so the earlier
  // file stays.
  EXPECT_THROW(d.StorePart(*p, path, checksum, "<html>broken"), EXmlError);
  EXPECT_EQ(ReadAll(path), canonical);

  // A checked part changed afterwards is read again when its size differs,
  // and always once the pass forgets its checks.
  EXPECT_TRUE(d.StorePart(*p, path, checksum, canonical));
  // Appending a space changes the size, which is enough for CheckPart to read and hash the file
  // again.
  WriteAll(path, canonical + " ");
  EXPECT_EQ(d.CheckPart(*p), TPartCheck::DigestDiffers);
  EXPECT_TRUE(d.StorePart(*p, path, checksum, canonical));
  std::string same = canonical;
  // Flipping the lowest bit of one byte keeps the size, so CheckPart trusts its remembered check
  // until ForgetStoredParts clears it.
  same[same.size() / 2] ^= 1;
  WriteAll(path, same);
  d.ForgetStoredParts();
  EXPECT_EQ(d.CheckPart(*p), TPartCheck::DigestDiffers);
  std::filesystem::remove(path);
  EXPECT_EQ(d.CheckPart(*p), TPartCheck::Missing);
}

TEST_F(DownloaderTest, InPlaceTest) {
  TUpdateItem u;
  u.FileUrl = "http://h/upd/base_17.dat";
  u.SetMd5(TMd5::Of("file"));
  // The target file is named by the last segment of FileUrl, here base_17.dat in the upgrades
  // folder.
  EXPECT_FALSE(d.IsUpdateInPlace(u));
  WriteAll(upg + "base_17.dat", "file");
  EXPECT_FALSE(d.IsUpdateInPlace(u));  // no checksum file yet
  WriteAll(upg + "base_17.dat.md5", u.Md5());
  EXPECT_TRUE(d.IsUpdateInPlace(u));
  // Same length and an unchanged checksum file, yet not in place: the file's contents are hashed
  // and compared with the item's digest.
  WriteAll(upg + "base_17.dat", "fil3");
  EXPECT_FALSE(d.IsUpdateInPlace(u));
  u.FileUrl = "http://h/upd/..";
  EXPECT_FALSE(d.IsUpdateInPlace(u));
}

// The parts of a list as a downloader reads them: noted for the tidying.
void ReadAndNote(TDownloader& d, const TUpdateItem& u, const std::string& list) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(list.c_str()));
  TSpecObjectList<TUpdatePart> parts(true);
  ASSERT_TRUE(TDownloader::ReadPartsList(doc, parts, nullptr));
  d.NoteParts(u, parts);
}

// Update 10 is in place and update 11 is not, so the first tidying removes only update 10's part
// files, checksum files and stored list.
TEST_F(DownloaderTest, RemoveFinishedPartsDeletesOnlyFinishedUpdatesFiles) {
  // Two updates, each with a parts list of two stored parts.
  std::vector<std::string> files[2];
  for (int k = 0; k < 2; ++k) {
    auto* u = new TUpdateItem;
    u->Id = 10 + k;
    u->PartsUrl = "http://h/list_" + std::to_string(k) + ".xml";
    u->InPlace = k == 0;
    d.Updates.Add(u);
    std::string list = "<root><update>";
    for (int p = 1; p <= 2; ++p) {
      const std::string name = "u" + std::to_string(k) + "_p" + std::to_string(p) + ".xml";
      list += "<part id='" + std::to_string(p) + "' file='http://h/" + name + "' size='1' md5='x'/>";
      WriteAll(inParts + name, "doc");
      WriteAll(PartChecksumPathOf(inParts + name), "x");
      files[k].push_back(inParts + name);
      files[k].push_back(PartChecksumPathOf(inParts + name));
    }
    // A hostile entry must not reach outside the parts folder.
    list += "<part id='3' file='http://h/..' size='1' md5='x'/></update></root>";
    ReadAndNote(d, *u, list);
    // The list on the disk is what anyone who can write the folder made it:
    // its names decide nothing.
    WriteAll(inParts + "list_" + std::to_string(k) + ".xml",
             "<root><update><part id='1' file='http://h/keep_" + std::to_string(k) + ".xml'/></update></root>");
    WriteAll(inParts + "keep_" + std::to_string(k) + ".xml", "x");
    files[k].push_back(inParts + "list_" + std::to_string(k) + ".xml");
  }
  // Files the downloader never noted survive, as does the parts folder itself.
  WriteAll(upg + "keep.dat", "x");
  d.RemoveFinishedParts();
  for (const auto& f : files[0]) EXPECT_FALSE(Exists(f)) << f;
  for (const auto& f : files[1]) EXPECT_TRUE(Exists(f)) << f;
  EXPECT_TRUE(Exists(upg + "keep.dat"));
  EXPECT_TRUE(Exists(inParts + "keep_0.xml"));
  EXPECT_TRUE(std::filesystem::is_directory(inParts));

  // An update in place whose list this downloader never read (an earlier
  // process's) keeps its files: no names are taken from the disk.
  d.Updates.Items(1)->InPlace = true;
  auto* earlier = new TUpdateItem;
  earlier->Id = 12;
  earlier->PartsUrl = "http://h/list_2.xml";
  earlier->InPlace = true;
  d.Updates.Add(earlier);
  WriteAll(inParts + "list_2.xml", "<root><update><part id='1' file='http://h/old.xml'/></update></root>");
  WriteAll(inParts + "old.xml", "x");
  d.RemoveFinishedParts();
  for (const auto& f : files[1]) EXPECT_FALSE(Exists(f)) << f;
  EXPECT_TRUE(Exists(inParts + "old.xml"));
  EXPECT_TRUE(Exists(inParts + "list_2.xml"));
  EXPECT_TRUE(Exists(inParts + "keep_1.xml"));
}

// A part or update name made of fullwidth look-alikes of "." and "\" must
// never become a path outside its folder, neither for deletion nor for assembly.
TEST_F(DownloaderTest, LookAlikeNamesNeverReachOutsideTheirFolder) {
  const std::string up = "\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\xBC";  // ．．＼
  WriteAll(upg + "victim.dat", "keep");
  WriteAll(dir.Folder() + "outside.dat", "keep");
  auto* u = new TUpdateItem;
  u->Id = 1;
  u->PartsUrl = "http://h/list.xml";
  u->InPlace = true;
  d.Updates.Add(u);
  // The look-alike prefixes sit in front of names that exist one and two folders up from the parts
  // folder.
  ReadAndNote(d, *u, "<root><update><p id='1' file='http://h/" + up + "victim.dat' md5='x'/><p id='2' file='http://h/" +
                         up + up + "outside.dat' md5='x'/></update></root>");
  d.RemoveFinishedParts();
  EXPECT_EQ(ReadAll(upg + "victim.dat"), "keep");
  EXPECT_EQ(ReadAll(dir.Folder() + "outside.dat"), "keep");

  StorePart(d, parts, 1, Base64Encode("new"));
  // Return values are ignored: the test only requires that neither layout writes outside the
  // upgrades folder.
  d.AssembleUpdate(up + "outside.dat", TMd5::Of("new"), parts, 2);
  d.AssembleUpdate(up + "outside.dat", TMd5::Of("new"), parts, 1);
  EXPECT_EQ(ReadAll(dir.Folder() + "outside.dat"), "keep");
}

// Part 3's size does not fit 64 bits, so reading throws EConvertError after the first two parts
// are added; the blanks around part 1's md5 are trimmed.
TEST_F(DownloaderTest, PartsListReadingAndHugeSizes) {
  pugi::xml_document doc;
  ParseXml(doc,
           "<root><update><p id='1' file='http://h/a.xml' size='9223372036854775807' md5=' AB '/>"
           "<p id='2' file='http://h/b.xml' size='5'/><p id='3' size='99999999999999999999'/>"
           "</update></root>");
  TUpdateItem u;
  EXPECT_THROW(TDownloader::ReadPartsList(doc, parts, &u), EConvertError);
  ASSERT_EQ(parts.Count(), 2);
  EXPECT_EQ(parts[0]->Md5(), "AB");
  // INT64_MAX plus part 2's 5 would overflow; the total stays at INT64_MAX.
  EXPECT_EQ(u.TotalSize, INT64_MAX);  // saturates rather than wrapping
}

// Only a root element holding an update element, both in these exact letters, is read; any other
// shape returns false and adds no parts, while an empty update reads as true with none.
TEST_F(DownloaderTest, PartsListWithoutRootOrUpdateReadsNothing) {
  const struct {
    const char* xml;
    bool read;
    int parts;
  } cases[] = {
      {"<root><update><p id='1' file='http://h/a.xml'/></update></root>", true, 1},
      {"<root><update/></root>", true, 0},
      {"<root><Update><p id='1'/></Update></root>", false, 0},
      {"<list><update><p id='1'/></update></list>", false, 0},
      {"<root/>", false, 0},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    ParseXml(doc, c.xml);
    TSpecObjectList<TUpdatePart> read(true);
    EXPECT_EQ(TDownloader::ReadPartsList(doc, read, nullptr), c.read) << c.xml;
    EXPECT_EQ(read.Count(), c.parts) << c.xml;
  }
}

}  // namespace
}  // namespace nxr::engine
