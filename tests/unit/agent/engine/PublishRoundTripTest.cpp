// The publisher's output, fetched the way the engine stores documents (parse
// and canonical write-back), checked and assembled by the engine, gives the
// original bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "agent/engine/Common.h"
#include "agent/engine/store/LocalNames.h"
#include "agent/engine/pass/TDownloader.h"
#include "agent/engine/site/UpdXml.h"
#include "tests/unit/agent/engine/EngineTestUtil.h"
#include "tools/nxupd-publish/UpdatePublisher.h"

namespace nxr::engine {
namespace {

using test::Exists;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;

// Base address handed to the publisher. Served strips it back off to map an address onto a file
// under the local www folder.
constexpr const char* kBase = "http://127.0.0.1:8000";

// The served file behind an address of the publisher's tree.
std::string Served(const std::string& www, const std::string& url) {
  return www + url.substr(std::string(kBase).size());
}

// What a fetch does: parse the served document and store its canonical form.
void Fetch(const std::string& www, const std::string& url, const std::string& to) {
  pugi::xml_document doc;
  // Storing the canonical write-back rather than the served bytes matches the engine. Part digests
  // must therefore hold for the canonical form, which the later FindFirstBadPart check confirms.
  LoadXmlFile(doc, Served(www, url));
  WriteAll(to, WriteCanonical(doc));
}

// The parameter is the update version written into each publication: 1 or 2.
struct RoundTrip : ::testing::TestWithParam<int> {
  TempDir dir;
  TDownloader d{0};
  std::string www;
  RoundTrip() {
    // Cleared so that a stop flag left set elsewhere cannot affect this fixture's passes.
    StopRequested = false;
    d.Locations.UpgradesFolder = dir.Folder("upg");
    d.Locations.PartsFolder = dir.Folder("upg/InParts");
    www = dir.Folder("www");
  }
  tools::PublishOptions Options(const std::string& file, int id) {
    tools::PublishOptions o;
    o.OutDir = www;
    o.BaseUrl = std::string(kBase) + "/";
    o.InputFile = file;
    o.Id = id;
    o.Date = "13.12.2026";
    o.Descr = "Обновление";
    o.UpdVer = GetParam();
    // With parts of 1000 bytes, the sizes tested below straddle part boundaries. 2999 bytes need 3
    // parts, and 3001 need 4, the last holding one byte.
    o.PartSize = 1000;
    return o;
  }
};

TEST_P(RoundTrip, PublishedUpdateAssemblesToTheOriginalBytes) {
  // Sizes tested: an empty file, a single byte, and just under and just over three full parts.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2999}, std::size_t{3001}}) {
    // Seeding with the size makes each input reproducible.
    const std::string data = test::RandomBytes(size, static_cast<unsigned>(size));
    const std::string src = dir.Folder("src") + "base_" + std::to_string(size) + ".dat";
    WriteAll(src, data);
    // Each size gets its own id (100, 101, 3099, 3101), so every iteration adds a new entry to the
    // same manifest.
    const int id = 100 + static_cast<int>(size);
    const auto r = tools::PublishUpdate(Options(src, id));
    EXPECT_EQ(r.Md5, TMd5::Of(data));

    // The manifest as the engine reads it.
    d.ReadManifestStream(ReadAll(www + "upload/update/xml/cvupd_2025.xml"), false);
    const TUpdateItem* u = nullptr;
    // Picks out the entry just published from all those the manifest now holds.
    for (const TUpdateItem* x : d.Updates)
      if (x->Id == id) u = x;
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Descr, "Обновление");
    EXPECT_EQ(u->UpdVer, GetParam());
    // The local name taken from the file address is the input file's own name.
    EXPECT_EQ(*LocalNameFromUrl(u->FileUrl), "base_" + std::to_string(size) + ".dat");

    // Parts list, then every part, stored as a fetch would store them.
    const std::string listPath = *d.PartsListPath(*u);
    Fetch(www, u->PartsUrl, listPath);
    pugi::xml_document listDoc;
    LoadXmlFile(listDoc, listPath);
    TSpecObjectList<TUpdatePart> parts(true);
    TUpdateItem sized;
    // Fills the parts and records the total size of the update in sized.
    TDownloader::ReadPartsList(listDoc, parts, &sized);
    EXPECT_EQ(sized.TotalSize, static_cast<std::int64_t>(size));
    // Nothing is fetched yet, so the first part, numbered 1, is reported as bad.
    EXPECT_EQ(d.FindFirstBadPart(parts), 1);
    for (const TUpdatePart* p : parts) {
      Fetch(www, p->FileUrl, *d.PartLocalPath(*p));
      // The checksum file holds the digest the parts list gives, as a download would record it.
      WriteAll(*d.PartChecksumPath(*p), p->Md5());
    }
    EXPECT_EQ(d.FindFirstBadPart(parts), -1) << "digests are taken over the canonical form";

    const std::string name = *LocalNameFromUrl(u->FileUrl);
    // Assembly must pass the manifest's digest of the whole file. The size in the failure message
    // identifies the row.
    ASSERT_TRUE(d.AssembleUpdate(name, u->Md5(), parts, u->UpdVer)) << size;
    EXPECT_EQ(ReadAll(d.Locations.UpgradesFolder + name), data);
    // The assembled file is then recognised as already present.
    EXPECT_TRUE(d.IsUpdateInPlace(*u));
  }
}

// Covers three cases: a withheld entry is hidden, republishing an id replaces its entry, and
// ignoring state shows withheld entries.
TEST_P(RoundTrip, AddsToTheManifestAndWithholds) {
  const std::string src = dir.Folder("src") + "a.dat";
  WriteAll(src, "abc");
  tools::PublishUpdate(Options(src, 1));
  auto o = Options(src, 2);
  o.Name = "b.dat";  // two updates never share a file name
  // State 1 withholds this entry from a reader that honours state.
  o.State = 1;
  tools::PublishUpdate(o);
  // Id 1 is republished, so the manifest still has one entry for id 1, not two.
  tools::PublishUpdate(Options(src, 1));  // republishing replaces the entry
  d.ReadManifestStream(ReadAll(www + "upload/update/xml/cvupd_2025.xml"), false);
  // Only id 1 is visible, because id 2 is withheld.
  ASSERT_EQ(d.Updates.Count(), 1);
  EXPECT_EQ(d.Updates[0]->Id, 1);
  // With state ignored, the withheld id 2 is read as well.
  d.IgnoreState = true;
  d.ReadManifestStream(ReadAll(www + "upload/update/xml/cvupd_2025.xml"), false);
  EXPECT_EQ(d.Updates.Count(), 2);
}

// Runs each RoundTrip test once with update version 1 and once with version 2.
INSTANTIATE_TEST_SUITE_P(Modes, RoundTrip, ::testing::Values(1, 2));

// An existing manifest in windows-1251 keeps its entries' texts when an
// update is added to it: the result is UTF-8 throughout.
TEST(Publisher, MergesIntoCp1251Manifest) {
  TempDir dir;
  const std::string www = dir.Folder("www");
  const std::string manifest = dir.Folder("www/upload/update/xml") + "cvupd_2025.xml";
  // An existing manifest in windows-1251 with one entry whose description is in that encoding.
  WriteAll(manifest,
           "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<root><Updates>"
           "<update state=\"0\" id=\"3\" descr=\"\xD2\xE5\xF1\xF2\" file=\"http://h/f/old.dat\" "
           "inparts=\"http://h/p/3/upd_3.xml\"/></Updates></root>");
  const std::string src = dir.Folder("src") + "a.dat";
  WriteAll(src, "abc");
  tools::PublishOptions o;
  o.OutDir = www;
  // Given without the trailing slash that the fixture's Options adds.
  o.BaseUrl = kBase;
  o.InputFile = src;
  o.Id = 4;
  o.Descr = "Новое";
  tools::PublishUpdate(o);
  const std::string merged = ReadAll(manifest);
  // rfind at position 0 is a prefix test: the merged file starts with the canonical declaration.
  EXPECT_EQ(merged.rfind(kCanonicalDeclaration, 0), 0u);
  // The old entry's windows-1251 bytes no longer appear; its text has been re-encoded.
  EXPECT_EQ(merged.find("\xD2\xE5\xF1\xF2"), std::string::npos);
  TDownloader d(0);
  d.ReadManifestStream(merged, false);
  ASSERT_EQ(d.Updates.Count(), 2);
  // The old entry keeps first place and the new one follows it.
  EXPECT_EQ(d.Updates[0]->Descr, "Тест");
  EXPECT_EQ(d.Updates[1]->Descr, "Новое");
}

TEST(Publisher, RefusesBadOptions) {
  TempDir dir;
  const std::string src = dir.Folder() + "a.dat";
  WriteAll(src, "abc");
  tools::PublishOptions good;
  good.OutDir = dir.Folder("www");
  good.BaseUrl = kBase;
  good.InputFile = src;
  good.Id = 1;
  // Each function spoils one field of an otherwise good option set. The field kinds are a non-http
  // or malformed base address, a parts folder climbing upward, and bad file names. Bad names
  // include a space, "..", names of the engine's own files in any case, a device name and a
  // trailing dot. The rest are dates not written as dd.mm.yyyy or not existing, a zero part size
  // or version, a missing input, and a negative id.
  const std::vector<std::function<void(tools::PublishOptions&)>> spoil = {
      [](auto& o) { o.BaseUrl = "ftp://x"; },       [](auto& o) { o.BaseUrl = "http://a b"; },
      [](auto& o) { o.PartsDir = "../up"; },        [](auto& o) { o.Name = "a b.dat"; },
      [](auto& o) { o.Name = ".."; },               [](auto& o) { o.Date = "2025-01-01"; },
      [](auto& o) { o.PartSize = 0; },              [](auto& o) { o.UpdVer = 0; },
      [](auto& o) { o.InputFile += ".missing"; },   [](auto& o) { o.Id = -1; },
      [](auto& o) { o.Date = "1.1.2025"; },         [](auto& o) { o.Date = "31.02.2025"; },
      [](auto& o) { o.Date = "13.12.26"; },         [](auto& o) { o.Date = "13.12.2026 10:00"; },
      [](auto& o) { o.Date = "13-12-2026"; },       [](auto& o) { o.Date = "aa.bb.cccc"; },
      [](auto& o) { o.Name = "dbstate.xml"; },      [](auto& o) { o.Name = "DownloadState.LOG"; },
      [](auto& o) { o.Name = "upgradecomm.log"; },  [](auto& o) { o.Name = "downloadcomm.log"; },
      [](auto& o) { o.Name = "base_17.dat.md5"; },  [](auto& o) { o.Name = "base_17.dat.TMP"; },
      [](auto& o) { o.Name = "NUL.dat"; },          [](auto& o) { o.Name = "a.dat."; },
  };
  for (std::size_t k = 0; k < spoil.size(); ++k) {
    auto o = good;
    spoil[k](o);
    // The index k in the message identifies which spoiler failed to cause a refusal.
    EXPECT_THROW(tools::PublishUpdate(o), tools::PublishError) << k;
  }
  // None of the refused calls left a manifest behind.
  EXPECT_FALSE(Exists(good.OutDir + "upload/update/xml/cvupd_2025.xml"));
  // A day that exists only in leap years is accepted.
  good.Date = "29.02.2024";
  EXPECT_NO_THROW(tools::PublishUpdate(good));

  // Two updates never share a file name (Windows compares names in any case);
  // the same update may keep its own.
  auto other = good;
  other.Id = 2;
  other.Name = "A.DAT";
  // "A.DAT" matches id 1's "a.dat" when case is ignored. The refusal happens before any parts
  // folder for id 2 is created.
  EXPECT_THROW(tools::PublishUpdate(other), tools::PublishError);
  EXPECT_FALSE(Exists(good.OutDir + "upload/update/parts/2"));
  other.Name = "b.dat";
  EXPECT_NO_THROW(tools::PublishUpdate(other));
  // Id 1 republished under its own name is not counted as a clash.
  EXPECT_NO_THROW(tools::PublishUpdate(good));
}

// Publishing an id again while an agent is in the middle of a pass: until the
// new parts list is in place, everything the old list names is there
// unchanged; afterwards only the new generation remains.
TEST(Publisher, RepublishingKeepsTheOldGenerationUntilTheSwitch) {
  TempDir dir;
  const std::string src = dir.Folder("src") + "a.dat";
  WriteAll(src, test::RandomBytes(5000, 1));
  tools::PublishOptions o;
  o.OutDir = dir.Folder("www");
  o.BaseUrl = kBase;
  o.InputFile = src;
  o.Id = 7;
  o.PartSize = 1000;
  const auto first = tools::PublishUpdate(o);
  // 5000 bytes in parts of 1000 gives 5 parts.
  ASSERT_EQ(first.PartCount, 5);
  const std::string partsFolder = o.OutDir + "upload/update/parts/7/";
  // Snapshot of the parts folder as file name to content.
  auto files = [&] {
    std::map<std::string, std::string> m;
    for (const auto& e : std::filesystem::directory_iterator(partsFolder))
      m[e.path().filename().string()] = ReadAll(e.path().string());
    return m;
  };
  const auto before = files();
  const std::string manifestBefore = ReadAll(first.ManifestPath);

  // The second generation is 1500 bytes, so 2 parts.
  WriteAll(src, test::RandomBytes(1500, 2));
  int checks = 0;
  // Called while the new generation is being written. Each call checks that every old file and the
  // manifest are still unchanged.
  o.Progress = [&](std::int64_t, std::int64_t) {
    // Parts are being written: nothing the published documents name has changed.
    const auto now = files();
    for (const auto& [name, bytes] : before) {
      ASSERT_TRUE(now.count(name)) << name;
      EXPECT_EQ(now.at(name), bytes) << name;
    }
    EXPECT_EQ(ReadAll(first.ManifestPath), manifestBefore);
    ++checks;
  };
  const auto second = tools::PublishUpdate(o);
  // The progress callback ran twice while the 2-part file was published.
  EXPECT_EQ(checks, 2);
  ASSERT_EQ(second.PartCount, 2);

  // Only the parts list and the new generation's parts are left, and the
  // engine assembles the new file from them.
  TDownloader d(0);
  d.Locations.UpgradesFolder = dir.Folder("upg");
  d.Locations.PartsFolder = dir.Folder("upg/InParts");
  d.ReadManifestStream(ReadAll(second.ManifestPath), false);
  ASSERT_EQ(d.Updates.Count(), 1);
  pugi::xml_document listDoc;
  LoadXmlFile(listDoc, second.PartsListPath);
  TSpecObjectList<TUpdatePart> parts(true);
  ASSERT_TRUE(TDownloader::ReadPartsList(listDoc, parts, nullptr));
  // The parts list keeps its name across generations; only the part files get new names.
  std::set<std::string> expected = {"upd_7.xml"};
  for (const TUpdatePart* p : parts) {
    const std::string name = *LocalNameFromUrl(p->FileUrl);
    EXPECT_FALSE(before.count(name)) << "a new generation has new names: " << name;
    expected.insert(name);
    Fetch(o.OutDir, p->FileUrl, *d.PartLocalPath(*p));
    WriteAll(*d.PartChecksumPath(*p), p->Md5());
  }
  std::set<std::string> left;
  for (const auto& [name, bytes] : files()) left.insert(name);
  // Once the switch is done, the old generation's parts are gone from the folder.
  EXPECT_EQ(left, expected);
  const TUpdateItem& u = *d.Updates[0];
  // Assembly uses the new list's parts and the digest from the new manifest.
  ASSERT_TRUE(d.AssembleUpdate("a.dat", u.Md5(), parts, u.UpdVer));
  EXPECT_EQ(ReadAll(d.Locations.UpgradesFolder + "a.dat"), test::RandomBytes(1500, 2));
}

TEST(Publisher, CommandLineExitCodes) {
  TempDir dir;
  // Path of the built command-line tool, supplied to the test at build time.
  const std::string exe = NXUPD_PUBLISH_EXE;
  // The redirection keeps the tool's output out of the test log. It relies on a POSIX shell.
  const std::string quiet = " >/dev/null 2>&1";
  // An unknown option fails.
  EXPECT_NE(std::system((exe + " --bogus" + quiet).c_str()), 0);
  // An output folder alone, without the other required options, fails.
  EXPECT_NE(std::system((exe + " --out " + dir.Folder() + quiet).c_str()), 0);
  EXPECT_EQ(std::system((exe + " --help" + quiet).c_str()), 0);
  const std::string src = dir.Folder() + "a.dat";
  WriteAll(src, "abc");
  EXPECT_EQ(std::system((exe + " -q --out " + dir.Folder("www") + " --base-url " + kBase + " --file " + src +
                         " --id 5 --updver 1" + quiet)
                            .c_str()),
            0);
  EXPECT_TRUE(Exists(dir.Folder("www") + "upload/update/xml/cvupd_2025.xml"));
  // The same command with update version 0 is refused, as the option check above requires.
  EXPECT_NE(std::system((exe + " -q --out " + dir.Folder("www") + " --base-url " + kBase + " --file " + src +
                         " --id 5 --updver 0" + quiet)
                            .c_str()),
            0);
}

}  // namespace
}  // namespace nxr::engine
