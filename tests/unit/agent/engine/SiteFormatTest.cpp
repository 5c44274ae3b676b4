// Odd site documents, each taken by an agent (the engine's readers and
// assembly, as a pass with keys uses them) and by the publisher's verify:
// both must give the same verdict, the same updates and the same files.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "agent/engine/store/LocalNames.h"
#include "agent/engine/pass/TDownloader.h"
#include "agent/engine/base/TMd5.h"
#include "agent/engine/site/UpdXml.h"
#include "agent/engine/site/SiteFormat.h"
#include "agent/engine/site/SiteReader.h"
#include "agent/engine/site/SiteWriter.h"
#include "agent/engine/trust/TContentHash.h"
#include "agent/engine/trust/TRootDocument.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "agent/engine/trust/TTrustKeys.h"
#include "tests/unit/agent/engine/EngineTestUtil.h"
#include "tools/nxupd-publish/SigningKey.h"
#include "tools/nxupd-publish/SiteVerifier.h"

namespace nxr::engine {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;

// Write stores each document under www/site/ at the path that follows kBase in its address. The
// folder fetch over www is therefore expected to find each document by the address the manifest
// and lists give.
constexpr const char* kBase = "http://h/site/";

// The part documents every site may use: their base64 texts.
const std::map<std::string, std::string> kPartTexts = {
    {"1", "QUFB"},  // "AAA"
    {"2", "QkJC"},  // "BBB"
    {"3", "Q0ND"},  // "CCC"
    {"5", "QUI="},  // "AB", padded
    {"6", "Q0Q="},  // "CD", padded
    {"7", "QUFBQ"},  // "AAABBB" as one text cut in two: each half alone reads otherwise
    {"8", "kJC"},
};

// What each side made of a site.
struct Verdict {
  // For the agent: no step of its pass failed and its trust verdict is still Trusted. For verify:
  // the report's Trusted flag.
  bool accepted = false;
  // Only updates that were fully checked or assembled are listed. A failed update leaves no id, so
  // ids and hashes stay the same length.
  std::vector<std::int32_t> ids;    // the updates checked or assembled, in manifest order
  std::vector<std::string> hashes;  // of their files
  // The reasons, each followed by "; ". They are printed only when an expectation fails.
  std::string why;
};

// Each test gets a fresh signing key. Both the agent and verify start from a root built from keys,
// which holds only that key's public half.
struct SiteFormat : ::testing::Test {
  tools::TSigningKey key = tools::TSigningKey::Generate();
  TTrustKeys keys;
  // Read once per fixture, so the signature's window (now - 60 to now + 86400) and both checks use
  // the same instant.
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  SiteFormat() { keys.Add(key.Public()); }

  // Writes a single-quoted attribute with a trailing space, so attributes can be concatenated as
  // they are.
  static std::string Attr(const char* name, const std::string& value) { return std::string(name) + "='" + value + "' "; }
  // A binding is the byte count and content hash of a document. For example, the bytes "AAABBB"
  // give the size attribute '6' and the hash of those six bytes.
  static std::string Bind(const char* sizeAttr, const char* hashAttr, const std::string& bytes) {
    return Attr(sizeAttr, std::to_string(bytes.size())) + Attr(hashAttr, TContentHash::Of(bytes));
  }

  // Writes the site under www: the part documents, the parts lists and the
  // manifest, with {P:n} (a part's file, md5 and binding), {L:name} (a parts
  // list's address and binding) and {F:bytes} (an update file's address,
  // md5 and binding) filled in, and the signature of the manifest.
  std::string Write(const std::string& www, const std::string& manifest,
                    const std::map<std::string, std::string>& lists) {
    for (const char* sub : {"/site/parts", "/site/lists"}) std::filesystem::create_directories(www + sub);
    // Every part document is written before any slot is expanded, because {P:n} reads the written
    // part document to take its md5 and binding.
    for (const auto& [n, text] : kPartTexts) WriteAll(www + "/site/parts/p" + n + ".xml", test::CanonicalPart(text));
    // Counts {F:} slots across all lists and the manifest, so each one gets its own address
    // (f1.bin, f2.bin, ...). The update files themselves are never written: the agent must
    // assemble them from parts, and the binding only fixes the bytes they must come to.
    int files = 0;
    auto expand = [&](const std::string& in) {
      // The argument may be empty. The "no part" case uses {F:}, which binds a file of size 0.
      static const std::regex slot(R"(\{([PLF]):([^}]*)\})");
      std::string out;
      std::size_t at = 0;
      for (auto m = std::sregex_iterator(in.begin(), in.end(), slot); m != std::sregex_iterator(); ++m) {
        // Copies the text between the previous slot and this one, then moves the cursor past the
        // slot.
        out += in.substr(at, static_cast<std::size_t>(m->position()) - at);
        at = static_cast<std::size_t>(m->position() + m->length());
        const std::string kind = (*m)[1], arg = (*m)[2];
        if (kind == "P") {
          // The md5 and binding are of the whole part document as written, not of the text it
          // carries.
          const std::string doc = ReadAll(www + "/site/parts/p" + arg + ".xml");
          out += Attr(kAttrFile, std::string(kBase) + "parts/p" + arg + ".xml") + Attr(kAttrMd5, TMd5::Of(doc)) +
                 Bind(kAttrDocSize, kAttrDocHash, doc);
        } else if (kind == "L") {
          // Reads the list file as it is on disk. This is why the lists are expanded and written
          // before the manifest that names them.
          out += Attr(kAttrInParts, std::string(kBase) + "lists/" + arg + ".xml") +
                 Bind(kAttrListSize, kAttrListHash, ReadAll(www + "/site/lists/" + arg + ".xml"));
        } else {
          // The argument is the expected assembled content. For example, {F:AAABBB} gives filesize
          // '6', plus the md5 and hash of "AAABBB".
          out += Attr(kAttrFile, std::string(kBase) + "files/f" + std::to_string(++files) + ".bin") +
                 Attr(kAttrMd5, TMd5::Of(arg)) + Bind(kAttrFileSize, kAttrFileHash, arg);
        }
      }
      // Appends whatever follows the last slot, or the whole text when there was no slot.
      return out + in.substr(at);
    };
    // Lists use only {P:} slots, so their order among themselves does not matter. They must all
    // exist before the manifest expands {L:}.
    for (const auto& [name, list] : lists) WriteAll(www + "/site/lists/" + name + ".xml", expand(list));
    // These exact bytes are both stored and signed. Any later change to upd.xml would no longer
    // match ManifestSize and ManifestHash.
    const std::string bytes = expand(manifest);
    WriteAll(www + "/site/upd.xml", bytes);
    TSignedManifest sig;
    sig.Site = "updates";
    sig.Sequence = 1;
    sig.Issued = now - 60;
    sig.Expires = now + 86400;
    sig.ManifestSize = static_cast<std::int64_t>(bytes.size());
    sig.ManifestHash = TContentHash::Of(bytes);
    // The signature covers SignedText, which is built from the fields set above. So the fields
    // must be final before signing.
    sig.Signatures.push_back(key.Sign(sig.SignedText()));
    WriteAll(www + "/site/upd.xml.sig", sig.Document());
    // Returned only so that failing expectations can print the manifest that was served.
    return bytes;
  }

  // An agent's pass over the site, step by step as TXmlDownloader takes it
  // (its walk's steps, limits and checks: TSiteWalk.h): the signature, the
  // manifest, then per update its local names, its parts list, each part
  // document, the part check and the assembly.
  Verdict Agent(const std::string& www, const TempDir& dir) {
    Verdict v;
    // Both sides read the same folder through the same kind of fetch, so they see byte-identical
    // documents.
    const tools::SiteFetch fetch = tools::FolderFetch(www);
    std::string why;
    TDownloader d(0);
    d.Locations.UpgradesFolder = dir.Folder("upgrades");
    d.Locations.PartsFolder = dir.Folder("parts");
    // Trust starts from a root built from the fixture's keys. The walk therefore expects a
    // signature and bindings, and refuses their absence.
    d.Trust.Begin(TRootDocument::FromKeys(keys, 1), {}, {}, now);
    // The document of a step, when it comes and the walk vouches for it.
    const auto walked = [&](const TWalkStep& step, TWalkResult& result) {
      auto bytes = fetch(step.Url, step.Limit, why);
      result = d.Walk.Take(step, bytes ? TWalkAnswer::Bytes(*bytes) : TWalkAnswer::Missing(0, why));
      return result.Turn == TWalkTurn::Use ? bytes : std::nullopt;
    };
    // The first step is not necessarily the manifest: with keys, the walk asks for the signature
    // (and any newer root) first.
    TWalkStep step = d.Walk.Begin(std::string(kBase) + "upd.xml");
    TWalkResult result;
    std::optional<std::string> manifest;
    while (!(manifest = walked(step, result)) && result.Turn == TWalkTurn::Fetch) step = result.Next;
    if (!manifest) {
      // Names the step at which the walk stopped, for the failure message.
      v.why = step.What();
      return v;
    }
    bool failed = false;
    try {
      // A throw here does not end the pass. The entries read before the bad one stay in d.Updates
      // and are still downloaded, which is why the "id that does not convert" case expects ids {1}
      // and a refusal.
      d.ReadManifestStream(*manifest, false);
    } catch (const std::exception& e) {
      // The entries before the one that did not convert are still acted on.
      failed = true;
      v.why += std::string("manifest: ") + e.what() + "; ";
    }
    // By the cases table, withheld entries (state other than 0) and entries without inparts must
    // not show up in ids, on either side.
    d.SelectNewUpdates();
    for (TUpdateItem* u : d.Updates) {
      const auto name = LocalNameFromUrl(u->FileUrl);
      // The update's file name, local path and parts list path must all be accepted. A refused
      // name (e.g. the .tmp file) fails only this update.
      if (!name || !d.UpdateLocalPath(*u) || !d.PartsListPath(*u)) {
        failed = true;
        v.why += "update " + std::to_string(u->Id) + ": local name; ";
        continue;
      }
      // The list step carries the entry's list binding. Under keys, a missing or wrong binding
      // makes the walk refuse, so the list comes back empty.
      const auto list = walked(d.Walk.ListStep(u->Id, u->PartsUrl, u->ListBinding), result);
      TSpecObjectList<TUpdatePart> parts(true);
      try {
        // Each refusal is thrown, so that the catch below records the reason and moves on to the
        // next update.
        if (!list) throw EXmlError("parts list refused");
        pugi::xml_document doc;
        // Parts lists are parsed under the same document limit the walk applies to them.
        ParseXml(doc, *list, kMaxListDocumentBytes);
        d.ReadPartsList(doc, parts, u);
        for (const TUpdatePart* p : parts) {
          const auto path = d.PartLocalPath(*p);
          const auto checksum = d.PartChecksumPath(*p);
          if (!path || !checksum) throw EXmlError("part name refused");
          // The part's document binding and declared size go into the step, so the walk can bound
          // the fetch and check the bytes that came.
          const auto body = walked(d.Walk.PartStep(u->Id, p->Id, p->FileUrl, p->DocBinding, p->Size), result);
          if (!body) throw EXmlError("part refused");
          d.StorePart(*p, *path, *checksum, *body, true);
        }
        // -1 means no part was found bad. Assembly then has to match the update's md5, updver and
        // file binding. Example: updver 2 on the split list decodes "QUFBQ" and "kJC" each on its
        // own, so the result is not "AAABBB" and the case expects a refusal.
        if (d.FindFirstBadPart(parts) != -1 || !d.AssembleUpdate(*name, u->Md5(), parts, u->UpdVer, u->FileBinding))
          throw EXmlError("not assembled");
      } catch (const std::exception& e) {
        failed = true;
        v.why += "update " + std::to_string(u->Id) + ": " + e.what() + "; ";
        // Later updates are still tried, so a side lists every update that did go through.
        continue;
      }
      v.ids.push_back(u->Id);
      // The hash of the assembled file as stored locally. It is compared with verify's hash of the
      // same update.
      v.hashes.push_back(TContentHash::Of(ReadAll(*d.UpdateLocalPath(*u))));
    }
    // A refusal met anywhere in the walk stays in the trust state. It makes the pass refused even
    // if no update failed.
    v.accepted = !failed && d.Trust.Refusal() == TTrustVerdict::Trusted;
    return v;
  }

  Verdict Verify(const std::string& www) {
    // The same starting root as the agent, with checking on, so verify applies the same rules
    // under the same key.
    TTrustSetup t;
    t.Checked = true;
    t.Initial = TRootDocument::FromKeys(keys, 1);
    const tools::SiteReport r = tools::VerifySite(t, std::string(kBase) + "upd.xml", tools::FolderFetch(www), now);
    Verdict v;
    v.accepted = r.Trusted;
    for (const auto& u : r.Checked) {
      v.ids.push_back(u.Id);
      v.hashes.push_back(u.Hash);
    }
    // Each problem is kept only for failure messages; the verdict comes from r.Trusted.
    for (const auto& p : r.Problems) v.why += p + "; ";
    return v;
  }
};

TEST_F(SiteFormat, AgentsAndVerifyGiveTheSameVerdictOnOddDocuments) {
  // Both good entries bind their file and list. For example, ok1 expects parts 1 and 2 to assemble
  // to "AAABBB".
  const std::string ok1 = "<update state='0' id='1' {F:AAABBB} {L:ab} updver='2'/>";
  const std::string ok2 = "<update state='0' id='2' {F:CCC} {L:c} updver='2'/>";
  // Every case shares these lists, and each case's manifest picks the lists it names. In "same",
  // parts are ordered by id, with equal ids keeping list order: id 0 (CCC), then the two id 1
  // parts in list order (BBB, AAA), giving "CCCBBBAAA".
  const std::map<std::string, std::string> lists = {
      {"ab", "<root><update><part id='1' {P:1}/><part id='2' {P:2}/></update></root>"},
      {"c", "<root><update><part id='1' {P:3}/></update></root>"},
      {"ba", "<root><update><part id='2' {P:2}/><part id='1' {P:1}/></update></root>"},
      {"same", "<root><update><part id='1' {P:2}/><part id='1' {P:1}/><part id='0' {P:3}/></update></root>"},
      {"chunk", "<root><update><part id='1' {P:1}/><chunk id='2' {P:2}/><!-- x --></update></root>"},
      {"padded", "<root><update><part id='1' {P:5}/><part id='2' {P:6}/></update></root>"},
      {"split", "<root><update><part id='1' {P:7}/><part id='2' {P:8}/></update></root>"},
      {"unbound", "<root><update><part id='1' {P:1}/><part id='2' file='http://h/site/parts/p2.xml'/></update></root>"},
      {"Update", "<root><Update><part id='1' {P:1}/></Update></root>"},
      {"empty", "<root><update><!-- none --></update></root>"},
      {"badsize", "<root><update><part id='1' {P:1}/><part id='2' {P:2} size='big'/></update></root>"},
      {"badname", "<root><update><part id='1' file='http://h/site/parts/p1.md5' md5='x' docsize='1' "
                  "dochash='0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8'/></update></root>"},
  };
  // Wraps entries in the root and Updates elements the readers look for.
  auto updates = [](const std::string& entries) { return "<root><Updates>" + entries + "</Updates></root>"; };
  const struct {
    const char* what;
    std::string manifest;
    bool accepted;
    // Both sides must give exactly these ids in this order. The hashes are compared only between
    // the two sides. In "an update outside Updates", only the first Updates element's entries
    // count, and the stray entry is no refusal.
    std::vector<std::int32_t> ids;
  } cases[] = {
      {"plain", updates(ok1 + ok2), true, {1, 2}},
      {"ids out of order", updates(ok2 + ok1), true, {2, 1}},
      {"ids in other notations", updates("<update state=' 0' id='0x10' {F:AAABBB} {L:ab} updver='+2'/>"), true, {16}},
      {"parts out of order", updates("<update state='0' id='1' {F:AAABBB} {L:ba}/>"), true, {1}},
      {"equal part ids keep the list's order", updates("<update state='0' id='1' {F:CCCBBBAAA} {L:same}/>"), true, {1}},
      {"unknown element in a parts list", updates("<update state='0' id='1' {F:AAABBB} {L:chunk}/>"), true, {1}},
      {"unknown element in the list is an entry", updates(ok1 + "<patch state='0' id='2' {F:CCC} {L:c}/>"), true, {1, 2}},
      {"unknown element without bindings",
       updates(ok1 + "<patch state='0' id='2' file='http://h/site/files/x.bin' inparts='http://h/site/lists/c.xml'/>"),
       false, {1}},
      {"case-different entry name", updates("<UPDATE state='0' id='1' {F:AAABBB} {L:ab}/>"), true, {1}},
      {"case-different list name", "<root><updates>" + ok1 + "</updates></root>", true, {}},
      {"case-different root", "<Root><Updates>" + ok1 + "</Updates></Root>", true, {}},
      {"case-different parts list element", updates("<update state='0' id='1' {F:AAA} {L:Update}/>"), false, {}},
      {"an update outside Updates",
       "<root><update state='0' id='9' file='http://h/site/files/x.bin' inparts='http://h/site/lists/c.xml'/>"
       "<Updates>" + ok1 + "</Updates><Updates>" + ok2 + "</Updates></root>",
       true, {1}},
      {"updver 2x reads as 1: one text over all parts",
       updates("<update state='0' id='1' {F:AAABBB} {L:split} updver='2x'/>"), true, {1}},
      {"updver 2 on one text cut in parts", updates("<update state='0' id='1' {F:AAABBB} {L:split} updver='2'/>"),
       false, {}},
      {"updver 2: a text per part", updates("<update state='0' id='1' {F:ABCD} {L:padded} updver='2'/>"), true, {1}},
      {"no list binding", updates("<update state='0' id='1' {F:CCC} inparts='http://h/site/lists/c.xml'/>"), false, {}},
      {"no file binding",
       updates("<update state='0' id='1' file='http://h/site/files/c.bin' md5='x' {L:c}/>"), false, {}},
      {"a part without binding", updates("<update state='0' id='1' {F:AAABBB} {L:unbound}/>"), false, {}},
      {"doubled binding, the wrong one first",
       updates("<update state='0' id='1' listsize='1' {F:AAABBB} {L:ab}/>"), false, {}},
      {"doubled binding, the right one first",
       updates("<update state='0' id='1' {F:AAABBB} {L:ab} listsize='1'/>"), true, {1}},
      {"an id that does not convert", updates(ok1 + "<update state='0' id='2x' {F:CCC} {L:c}/>" + ok2), false, {1}},
      {"a date that does not convert", updates(ok1 + "<update state='0' id='2' date='2025-03-02' {F:CCC} {L:c}/>"),
       false, {1}},
      {"a part size that does not convert", updates("<update state='0' id='1' {F:AAABBB} {L:badsize}/>"), false, {}},
      {"withheld entries are not checked",
       updates(ok1 + "<update state='1' id='5' file='http://h/site/files/x.bin' inparts='http://h/x.xml'/>"
                     "<update id='6' inparts='http://h/x.xml'/>"),
       true, {1}},
      {"an entry without inparts is not fetched", updates(ok1 + "<update state='0' id='7' {F:CCC}/>"), true, {1}},
      {"a file name agents refuse",
       updates("<update state='0' id='1' file='http://h/site/files/x.tmp' md5='x' filesize='3' "
               "filehash='0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8' {L:c}/>"),
       false, {}},
      {"a part name agents refuse", updates("<update state='0' id='1' {F:AAA} {L:badname}/>"), false, {}},
      {"no part", updates("<update state='0' id='1' {F:} {L:empty}/>"), false, {}},
  };
  // Each case runs in a fresh temp dir, so no stored parts or assembled files carry over between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string www = dir.Folder("www");
    const std::string manifest = Write(www, c.manifest, lists);
    const Verdict agent = Agent(www, dir);
    const Verdict verify = Verify(www);
    EXPECT_EQ(agent.accepted, c.accepted) << manifest << "\nagent: " << agent.why;
    EXPECT_EQ(verify.accepted, c.accepted) << manifest << "\nverify: " << verify.why;
    EXPECT_EQ(agent.ids, c.ids) << "agent: " << agent.why;
    EXPECT_EQ(verify.ids, c.ids) << "verify: " << verify.why;
    // The files must be identical on both sides; no expected hash is spelled out.
    EXPECT_EQ(agent.hashes, verify.hashes) << "the same files";
  }
}

TEST_F(SiteFormat, WrittenEntriesReadBackAndIdsCompareAsAgentsReadThem) {
  pugi::xml_document manifest;
  TSiteUpdate u;
  u.State = 0;
  u.Id = 7;
  u.DateText = "13.12.2026";
  u.FileUrl = "http://h/f/a.bin";
  u.Md5 = TMd5::Of("a");
  u.PartsUrl = "http://h/l/a.xml";
  u.UpdVer = 2;
  u.ListBinding = TBinding{10, TContentHash::Of("l")};
  u.FileBinding = TBinding{1, TContentHash::Of("a")};
  // ManifestListFor is called twice. The second call must return the node the first one made,
  // which is also the node ManifestListOf finds.
  AppendManifestEntry(ManifestListFor(manifest), u);
  EXPECT_EQ(ManifestListFor(manifest), ManifestListOf(manifest)) << "found, not made again";
  pugi::xml_document reread;
  // The entry is read back from the canonical text, not from the in-memory document, so it goes
  // through the same path a served site would.
  ParseXml(reread, WriteCanonical(manifest));
  const auto read = ReadManifestEntries(reread, false);
  // Found and Complete must both hold before the single entry is inspected.
  ASSERT_TRUE(read.Found && read.Complete());
  ASSERT_EQ(read.Entries.size(), 1u);
  const TSiteUpdate& r = read.Entries[0];
  EXPECT_EQ(r.Id, 7);
  EXPECT_EQ(r.DateText, u.DateText);
  EXPECT_EQ(r.UpdVer, 2);
  EXPECT_EQ(r.PartsUrl, u.PartsUrl);
  // Bindings are checked by size and hash only. The values 10 and the hash of "l" need not
  // describe any real document.
  EXPECT_TRUE(r.ListBinding && r.ListBinding->Matches(10, TContentHash::Of("l")));
  EXPECT_TRUE(r.FileBinding && r.FileBinding->Matches(1, TContentHash::Of("a")));

  pugi::xml_document list;
  TSitePart p;
  p.Id = 3;
  p.FileUrl = "http://h/p/3.xml";
  p.Size = 12;
  p.Md5 = "ab";
  p.DocBinding = TBinding{40, TContentHash::Of("d")};
  AppendPartEntry(NewPartsList(list), p);
  // The parts list is read straight from the in-memory document, without a write and reparse.
  const auto parts = ReadPartsListEntries(list);
  ASSERT_EQ(parts.Entries.size(), 1u);
  EXPECT_EQ(parts.Entries[0].Id, 3);
  EXPECT_EQ(parts.Entries[0].Size, 12);
  EXPECT_EQ(parts.Entries[0].Element, kPartEntryElement);
  EXPECT_TRUE(parts.Entries[0].DocBinding && parts.Entries[0].DocBinding->Matches(40, TContentHash::Of("d")));

  pugi::xml_document ids;
  // One id per notation: leading zero, leading space with hex, no id at all, and trailing
  // characters.
  ParseXml(ids, "<r><e id='07'/><e id=' 0x7'/><e/><e id='7x'/></r>");
  std::vector<std::optional<std::int32_t>> got;
  for (pugi::xml_node n : ids.first_child().children()) got.push_back(SiteEntryId(n));
  // Both "07" and " 0x7" read as 7. A missing id gives kAbsentId, while "7x" gives nullopt. A
  // reader can therefore tell an absent id from one that did not convert.
  EXPECT_EQ(got, (std::vector<std::optional<std::int32_t>>{7, 7, kAbsentId, std::nullopt}));
}

}  // namespace
}  // namespace nxr::engine
