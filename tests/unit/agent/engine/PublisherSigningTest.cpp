// The publisher's signing keys, and signed sites as the publisher writes
// them and its verify reads them.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "agent/engine/trust/TContentHash.h"
#include "agent/engine/trust/TRootDocument.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "agent/engine/trust/TTrustKeys.h"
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

// Covers the key file's rules. A second Save to the same path throws. The file is created with
// mode 0600. Load refuses a file others may read and names the fix in its message. A malformed
// file is refused without its content appearing in the error.
TEST(SigningKey, FileIsTheOwnersAloneAndNeverReplaced) {
  TempDir dir;
  const std::string path = dir.Folder() + "site.key";
  const auto key = TSigningKey::Generate();
  key.Save(path);
  EXPECT_THROW(key.Save(path), tools::KeyError);
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  const auto loaded = TSigningKey::Load(path);
  // The loaded key has the same public half as the generated one.
  EXPECT_EQ(loaded.Public().Bytes, key.Public().Bytes);
  const std::string text = ReadAll(path);
  EXPECT_EQ(text.find(key.Public().Base64()), std::string::npos) << "the file holds the secret, not only the public key";
#ifndef _WIN32
  ::chmod(path.c_str(), 0640);
  // The file was just made group-readable (0640), so Load must throw.
  try {
    TSigningKey::Load(path);
    ADD_FAILURE() << "a key file others may read was taken";
  } catch (const tools::KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("chmod 600"), std::string::npos) << e.what();
  }
  ::chmod(path.c_str(), 0600);
#endif
  // A file with a plausible first line but no usable key. It is made 0600 so that the refusal
  // comes from its content, not its permissions.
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
  // Each fixture gets a new key saved to its own file, and the trusted set holds only that key's
  // public half.
  SignedSite() {
    const auto key = TSigningKey::Generate();
    key.Save(keyFile);
    keys.Add(key.Public());
  }
  // All publications share one key file and one StateDir. The next sequence number depends on the
  // state kept between calls.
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
    o.StateDir = dir.Folder() + "state";
    return tools::PublishUpdate(o);
  }
  // Checks the site from scratch against the given keys. The current time is passed so the
  // verification is judged as of now.
  tools::SiteReport Verify(const TTrustKeys& with) {
    TTrustSetup trust;
    trust.Checked = true;
    trust.Initial = TRootDocument::FromKeys(with, 1);
    return tools::VerifySite(trust, "http://127.0.0.1:8000/site/upload/update/xml/cvupd_2025.xml",
                             tools::FolderFetch(www), static_cast<std::int64_t>(std::time(nullptr)));
  }
  // Joins the problems one per line for failure messages and substring searches.
  std::string Problems(const tools::SiteReport& r) {
    std::string out;
    for (const auto& p : r.Problems) out += p + "\n";
    return out;
  }
};

TEST_F(SignedSite, EachPublicationIsSignedWithTheNextSequenceNumberAndVerifies) {
  // The first publication is signed with sequence 1, and the next with sequence 2.
  const auto first = Publish(17, std::string(2500, 'a'));
  EXPECT_EQ(first.Sequence, 1u);
  const auto second = Publish(18, std::string(10, 'b'), true, 1);
  EXPECT_EQ(second.Sequence, 2u);
  const auto r = Verify(keys);
  EXPECT_TRUE(r.Trusted) << Problems(r);
  EXPECT_EQ(r.Sequence, 2u);
  // The totals cover both updates: 2500 bytes make 3 parts and 10 bytes make 1. That gives 4 parts
  // and 2510 bytes.
  EXPECT_EQ(r.Updates, 2);
  EXPECT_EQ(r.Parts, 4);
  EXPECT_EQ(r.Bytes, 2510);

  TTrustKeys stranger;
  stranger.Add(TSigningKey::Generate().Public());
  // The same site checked against a key that never signed it is refused.
  const auto refused = Verify(stranger);
  EXPECT_FALSE(refused.Trusted);
  EXPECT_NE(Problems(refused).find("not signed by a trusted key"), std::string::npos) << Problems(refused);
}

// Each case alters one file of a valid site, expects a problem naming the altered document, then
// restores the file.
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
    // An empty bytes field means the new content is copied from another file.
    std::string bytes = c.bytes.empty() ? ReadAll(c.from) : c.bytes;
    // When a file is altered from itself, a case whose name contains "cut" loses its last 10
    // bytes. Any other such case gains 1 MiB (1 << 20 bytes) of spaces.
    if (c.path == c.from) bytes = std::string(c.what).find("cut") != std::string::npos
                                      ? bytes.substr(0, bytes.size() - 10)
                                      : bytes + std::string(1 << 20, ' ');
    WriteAll(c.path, bytes);
    const auto r = Verify(keys);
    EXPECT_FALSE(r.Trusted) << c.what;
    EXPECT_NE(Problems(r).find(c.named), std::string::npos) << c.what << ":\n" << Problems(r);
    // Restored so the next case starts from a valid site. The final check confirms that all
    // restores took.
    WriteAll(c.path, saved);
  }
  EXPECT_TRUE(Verify(keys).Trusted) << Problems(Verify(keys));
}

TEST_F(SignedSite, ASignedSiteStaysSignedAndSignsOnlyBoundEntries) {
  Publish(17, "abc");
  try {
    // An unsigned publication over a signed manifest is refused, with a message that points to
    // --sign.
    Publish(18, "def", false);
    ADD_FAILURE() << "an unsigned publication replaced a signed manifest";
  } catch (const tools::PublishError& e) {
    EXPECT_NE(std::string(e.what()).find("--sign"), std::string::npos) << e.what();
  }
  // An entry from before the bindings: signing refuses until it is published again.
  TempDir other;
  const std::string old = other.Folder("www/upload/update/xml") + "cvupd_2025.xml";
  // A manifest the publisher never signed, with no signature file, whose entry lacks the newer
  // bindings.
  WriteAll(old, "<root><Updates><update state=\"0\" id=\"3\" file=\"http://h/f/old.bin\" md5=\"x\"/></Updates></root>");
  const std::string file = other.Folder("in") + "new.bin";
  WriteAll(file, "new");
  tools::PublishOptions o;
  o.OutDir = other.Folder("www");
  o.BaseUrl = "http://h";
  o.InputFile = file;
  o.Id = 4;
  o.SignKeyFile = keyFile;
  o.StateDir = other.Folder() + "state";
  // The publisher never signed that manifest: it is taken over only when asked.
  try {
    // Without Adopt, signing a manifest the publisher did not write is refused.
    tools::PublishUpdate(o);
    ADD_FAILURE() << "signed a manifest the publisher does not know";
  } catch (const tools::PublishError& e) {
    EXPECT_NE(std::string(e.what()).find("--adopt"), std::string::npos) << e.what();
  }
  o.Adopt = true;
  try {
    // With Adopt, the refusal moves to the unbound entry, naming update 3.
    tools::PublishUpdate(o);
    ADD_FAILURE() << "signed a manifest with an unbound entry";
  } catch (const tools::PublishError& e) {
    EXPECT_NE(std::string(e.what()).find("update 3"), std::string::npos) << e.what();
  }
  // Neither refusal wrote a signature file.
  EXPECT_FALSE(test::Exists(old + ".sig"));
}

}  // namespace
}  // namespace nxr::engine
