// The signed chain: hashes, trusted keys, the signature document and what
// the publisher signs and checks.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "agent/engine/TContentHash.h"
#include "agent/engine/TSignedManifest.h"
#include "agent/engine/TTrustKeys.h"
#include "tests/unit/agent/engine/EngineTestUtil.h"
#include "tools/nxupd-publish/SigningKey.h"
#include "tools/nxupd-publish/SiteVerifier.h"
#include "tools/nxupd-publish/UpdatePublisher.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace nxr::engine {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;
using tools::TSigningKey;

TEST(ContentHash, IsBlake2b256InAnyPieces) {
  EXPECT_EQ(TContentHash::Of(""), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(TContentHash::Of("abc"), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  std::string big(100000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  TContentHash h;
  for (std::size_t at = 0; at < big.size(); at += 7777) h.Update(std::string_view(big).substr(at, 7777));
  EXPECT_EQ(h.HexDigest(), TContentHash::Of(big));
  EXPECT_EQ(h.HexDigest(), TContentHash::Of("")) << "a digest starts the hash afresh";
  EXPECT_TRUE(TContentHash::IsHexDigest(TContentHash::Of("a")));
  EXPECT_FALSE(TContentHash::IsHexDigest(std::string(64, 'A')));
  EXPECT_FALSE(TContentHash::IsHexDigest(std::string(63, 'a')));
}

TEST(TrustKeys, ReadsTheSettingsListAndRefusesAnythingElse) {
  const auto a = TSigningKey::Generate().Public();
  const auto b = TSigningKey::Generate().Public();
  ASSERT_EQ(a.Id.size(), 16u);
  ASSERT_EQ(TTrustKey::Decode(a.Base64())->Bytes, a.Bytes);
  const struct {
    std::string text;
    int keys;  // -1: refused
  } cases[] = {
      {"", 0},
      {a.Base64(), 1},
      {" " + a.Base64() + " ,\t" + b.Base64() + ";", 2},
      {a.Base64() + "," + a.Base64(), 1},
      {a.Base64() + ",x", -1},
      {a.Base64().substr(0, 43), -1},
      {a.Base64().substr(0, 43) + "!", -1},
      {a.Base64() + a.Base64(), -1},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", -1},  // 33 bytes
      {a.Base64().substr(0, 10) + "\xff" + a.Base64().substr(11), -1},  // a byte libsodium would take as '/'
  };
  for (const auto& c : cases) {
    TTrustKeys keys;
    std::string why;
    EXPECT_EQ(keys.Parse(c.text, why), c.keys >= 0) << c.text;
    if (c.keys >= 0) {
      EXPECT_EQ(static_cast<int>(keys.Keys().size()), c.keys) << c.text;
    } else {
      EXPECT_FALSE(why.empty());
      EXPECT_TRUE(keys.Empty());
    }
  }
}

TEST(SignedManifest, UtcMomentsRoundTrip) {
  for (std::int64_t t : {0ll, 951782400ll, 1797206399ll, 4102444800ll})
    EXPECT_EQ(ParseUtc(FormatUtc(t)), t) << FormatUtc(t);
  EXPECT_EQ(FormatUtc(1797206399), "2026-12-13T23:59:59Z");
  for (const char* bad : {"2026-02-29T00:00:00Z", "2026-12-13 23:59:59Z", "2026-12-13T24:00:00Z", "1969-12-31T23:59:59Z",
                          "2026-12-13T23:59:59", "2026-1-13T23:59:59Z"})
    EXPECT_FALSE(ParseUtc(bad)) << bad;
}

struct Signed : ::testing::Test {
  TSigningKey key = TSigningKey::Generate();
  TSigningKey other = TSigningKey::Generate();
  static constexpr std::int64_t kNow = 1797206400;  // 2026-12-14

  TSignedManifest Make(std::uint64_t sequence, std::int64_t expires, const TSigningKey& by) {
    TSignedManifest m;
    m.Sequence = sequence;
    m.Expires = expires;
    m.ManifestSize = 1234;
    m.ManifestHash = TContentHash::Of("manifest");
    m.Signatures.push_back(by.Sign(m.SignedText()));
    return m;
  }
};

TEST_F(Signed, DocumentsReadBackAndAnythingElseIsMalformed) {
  const std::string doc = Make(7, kNow + 86400, key).Document();
  std::string why;
  const auto read = TSignedManifest::Parse(doc, why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(read->Document(), doc);
  EXPECT_EQ(read->Sequence, 7u);

  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string d = doc;
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  const std::string sigLine = doc.substr(doc.find("signature "));
  const std::string malformed[] = {
      "",
      doc.substr(0, doc.size() - 1),                      // cut inside the last line
      doc.substr(0, doc.find("signature ")),              // no signature
      doc.substr(0, 40),                                  // cut in the signed lines
      replaced("nxupd-signed 1", "nxupd-signed 2"),
      replaced("sequence 7", "sequence 07"),
      replaced("sequence 7", "sequence 0"),
      replaced("sequence 7", "sequence -7"),
      replaced("\n", "\r\n"),
      replaced("expires ", "expires  "),
      replaced("manifest 1234", "manifest 1234 "),
      replaced("manifest 1234", "manifest x"),
      doc + "\n",
      doc + "trailer\n",
      doc + sigLine + sigLine + sigLine + sigLine + sigLine + sigLine + sigLine + sigLine,  // nine signatures
      replaced(sigLine, "signature " + std::string(16, 'g') + sigLine.substr(26)),
      replaced(sigLine, sigLine.substr(0, sigLine.size() - 3) + "\n"),
      replaced(sigLine, sigLine.substr(0, 40) + "\xff" + sigLine.substr(41)),  // not base64's alphabet
      std::string(5000, 'a'),
  };
  for (const std::string& m : malformed) EXPECT_FALSE(TSignedManifest::Parse(m, why)) << m;
}

TEST_F(Signed, VerdictsForEachAttack) {
  TTrustKeys mine;
  mine.Add(key.Public());
  TTrustKeys both = mine;
  both.Add(other.Public());
  TTrustKeys theirs;
  theirs.Add(other.Public());

  TSignedManifest tampered = Make(5, kNow + 60, key);
  tampered.Sequence = 6;  // the signature was made over sequence 5
  TSignedManifest flipped = Make(5, kNow + 60, key);
  flipped.Signatures[0].Bytes[10] ^= 1;
  TSignedManifest twoKeys = Make(5, kNow + 60, other);
  twoKeys.Signatures.push_back(key.Sign(twoKeys.SignedText()));

  const struct {
    const char* what;
    TSignedManifest doc;
    const TTrustKeys& keys;
    std::uint64_t last;
    TTrustVerdict verdict;
  } cases[] = {
      {"signed by the configured key", Make(5, kNow + 60, key), mine, 0, TTrustVerdict::Trusted},
      {"same sequence as the last accepted", Make(5, kNow + 60, key), mine, 5, TTrustVerdict::Trusted},
      {"unknown key", Make(5, kNow + 60, other), mine, 0, TTrustVerdict::UnknownKey},
      {"text changed after signing", tampered, mine, 0, TTrustVerdict::BadSignature},
      {"signature changed", flipped, mine, 0, TTrustVerdict::BadSignature},
      {"rollback", Make(4, kNow + 60, key), mine, 5, TTrustVerdict::Rollback},
      {"expired", Make(5, kNow, key), mine, 0, TTrustVerdict::Expired},
      {"rotation: the new key while both are configured", Make(5, kNow + 60, other), both, 0, TTrustVerdict::Trusted},
      {"rotation: the old key once removed", Make(5, kNow + 60, key), theirs, 0, TTrustVerdict::UnknownKey},
      {"signed by both, one configured", twoKeys, mine, 0, TTrustVerdict::Trusted},
      {"no keys at all", Make(5, kNow + 60, key), TTrustKeys(), 0, TTrustVerdict::UnknownKey},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(c.doc.Verify(c.keys, kNow, c.last, why), c.verdict) << c.what << ": " << why;
    // A document as served (written and read back) gets the same verdict.
    const auto read = TSignedManifest::Parse(c.doc.Document(), why);
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(read->Verify(c.keys, kNow, c.last, why), c.verdict) << c.what;
  }
}

TEST(SigningKey, FileIsTheOwnersAloneAndNeverReplaced) {
  TempDir dir;
  const std::string path = dir.Folder() + "site.key";
  const auto key = TSigningKey::Generate();
  key.Save(path);
  EXPECT_THROW(key.Save(path), tools::KeyError);
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  const auto loaded = TSigningKey::Load(path);
  EXPECT_EQ(loaded.Public().Bytes, key.Public().Bytes);
  const std::string text = ReadAll(path);
  EXPECT_EQ(text.find(key.Public().Base64()), std::string::npos) << "the file holds the secret, not only the public key";
#ifndef _WIN32
  ::chmod(path.c_str(), 0640);
  try {
    TSigningKey::Load(path);
    ADD_FAILURE() << "a key file others may read was taken";
  } catch (const tools::KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("chmod 600"), std::string::npos) << e.what();
  }
  ::chmod(path.c_str(), 0600);
#endif
  WriteAll(dir.Folder() + "not.key", "nxupd-secret-key 1\nAAAA\n");
#ifndef _WIN32
  ::chmod((dir.Folder() + "not.key").c_str(), 0600);
#endif
  try {
    TSigningKey::Load(dir.Folder() + "not.key");
    ADD_FAILURE() << "a broken key file was taken";
  } catch (const tools::KeyError& e) {
    EXPECT_EQ(std::string(e.what()).find("AAAA"), std::string::npos) << "a key file's content is never shown";
  }
}

// A site published and signed by the publisher, checked as an agent would.
struct SignedSite : ::testing::Test {
  TempDir dir;
  std::string www = dir.Folder("www");
  std::string keyFile = dir.Folder() + "site.key";
  TTrustKeys keys;
  SignedSite() {
    const auto key = TSigningKey::Generate();
    key.Save(keyFile);
    keys.Add(key.Public());
  }
  tools::PublishResult Publish(int id, const std::string& bytes, bool sign = true, int updver = 2) {
    const std::string file = dir.Folder("in") + "upd" + std::to_string(id) + ".bin";
    WriteAll(file, bytes);
    tools::PublishOptions o;
    o.OutDir = www;
    o.BaseUrl = "http://127.0.0.1:8000/site";
    o.InputFile = file;
    o.Id = id;
    o.Date = "13.12.2026";
    o.UpdVer = updver;
    o.PartSize = 1000;
    if (sign) o.SignKeyFile = keyFile;
    return tools::PublishUpdate(o);
  }
  tools::SiteReport Verify(const TTrustKeys& with) {
    return tools::VerifySite(with, "http://127.0.0.1:8000/site/upload/update/xml/cvupd_2025.xml",
                             tools::FolderFetch(www), static_cast<std::int64_t>(std::time(nullptr)));
  }
  std::string Problems(const tools::SiteReport& r) {
    std::string out;
    for (const auto& p : r.Problems) out += p + "\n";
    return out;
  }
};

TEST_F(SignedSite, EachPublicationIsSignedWithTheNextSequenceNumberAndVerifies) {
  const auto first = Publish(17, std::string(2500, 'a'));
  EXPECT_EQ(first.Sequence, 1u);
  const auto second = Publish(18, std::string(10, 'b'), true, 1);
  EXPECT_EQ(second.Sequence, 2u);
  const auto r = Verify(keys);
  EXPECT_TRUE(r.Trusted) << Problems(r);
  EXPECT_EQ(r.Sequence, 2u);
  EXPECT_EQ(r.Updates, 2);
  EXPECT_EQ(r.Parts, 4);
  EXPECT_EQ(r.Bytes, 2510);

  TTrustKeys stranger;
  stranger.Add(TSigningKey::Generate().Public());
  const auto refused = Verify(stranger);
  EXPECT_FALSE(refused.Trusted);
  EXPECT_NE(Problems(refused).find("not signed by a trusted key"), std::string::npos) << Problems(refused);
}

TEST_F(SignedSite, EveryReplacedOrGrownDocumentIsNamed) {
  Publish(17, std::string(2500, 'a'));
  Publish(18, std::string(1500, 'b'));
  const std::string parts = www + "upload/update/parts/";
  const std::string manifest = www + "upload/update/xml/cvupd_2025.xml";
  const std::string part = parts + "17/upd_17_g1_00002.xml";
  const std::string list = parts + "17/upd_17.xml";
  const struct {
    const char* what;
    std::string path;
    std::string bytes;  // empty: take the bytes of `from`
    std::string from;
    const char* named;
  } cases[] = {
      {"a part replaced", part, test::CanonicalPart("AAAA"), "", "update 17, part 2"},
      {"a part grown (endless data)", part, "", part, "update 17, part 2"},
      {"a part of another update", part, "", parts + "18/upd_18_g1_00001.xml", "update 17, part 2"},
      {"a parts list replaced", list, "", parts + "18/upd_18.xml", "update 17, parts list"},
      {"the manifest replaced", manifest, "<root><Updates/></root>", "", "manifest"},
      {"the signature cut short", manifest + ".sig", "", manifest + ".sig", "signature"},
  };
  for (const auto& c : cases) {
    const std::string saved = ReadAll(c.path);
    std::string bytes = c.bytes.empty() ? ReadAll(c.from) : c.bytes;
    if (c.path == c.from) bytes = std::string(c.what).find("cut") != std::string::npos
                                      ? bytes.substr(0, bytes.size() - 10)
                                      : bytes + std::string(1 << 20, ' ');
    WriteAll(c.path, bytes);
    const auto r = Verify(keys);
    EXPECT_FALSE(r.Trusted) << c.what;
    EXPECT_NE(Problems(r).find(c.named), std::string::npos) << c.what << ":\n" << Problems(r);
    WriteAll(c.path, saved);
  }
  EXPECT_TRUE(Verify(keys).Trusted) << Problems(Verify(keys));
}

TEST_F(SignedSite, ASignedSiteStaysSignedAndSignsOnlyBoundEntries) {
  Publish(17, "abc");
  try {
    Publish(18, "def", false);
    ADD_FAILURE() << "an unsigned publication replaced a signed manifest";
  } catch (const tools::PublishError& e) {
    EXPECT_NE(std::string(e.what()).find("--sign"), std::string::npos) << e.what();
  }
  // An entry from before the bindings: signing refuses until it is published again.
  TempDir other;
  const std::string old = other.Folder("www/upload/update/xml") + "cvupd_2025.xml";
  WriteAll(old, "<root><Updates><update state=\"0\" id=\"3\" file=\"http://h/f/old.bin\" md5=\"x\"/></Updates></root>");
  const std::string file = other.Folder("in") + "new.bin";
  WriteAll(file, "new");
  tools::PublishOptions o;
  o.OutDir = other.Folder("www");
  o.BaseUrl = "http://h";
  o.InputFile = file;
  o.Id = 4;
  o.SignKeyFile = keyFile;
  try {
    tools::PublishUpdate(o);
    ADD_FAILURE() << "signed a manifest with an unbound entry";
  } catch (const tools::PublishError& e) {
    EXPECT_NE(std::string(e.what()).find("update 3"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(test::Exists(old + ".sig"));
}

}  // namespace
}  // namespace nxr::engine
