// The publisher signs only what it served itself (its state outside the
// served folder), takes a site over only when asked and after a check,
// renews signatures, keeps key files encrypted, and makes root documents
// that agents accept.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include "agent/engine/trust/TContentHash.h"
#include "agent/engine/trust/TRootDocument.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "agent/engine/trust/TTrustKeys.h"
#include "platform/FileSystem.h"
#include "tests/unit/agent/engine/EngineTestUtil.h"
#include "tools/nxupd-publish/PublisherState.h"
#include "tools/nxupd-publish/RootCommands.h"
#include "tools/nxupd-publish/SigningKey.h"
#include "tools/nxupd-publish/SiteVerifier.h"
#include "tools/nxupd-publish/UpdatePublisher.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

namespace nxr::engine {
namespace {

using test::Exists;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;
using tools::TSigningKey;

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Makes the file at path its owner's secret, as keygen makes key files
// (Windows: written again through the seam's owner-only creation).
void OwnerOnly(const std::string& path) {
  const std::string bytes = ReadAll(path);
  std::filesystem::remove(path);
  platform::File f(path, platform::File::Mode::CreateSecret);
  f.Write(bytes.data(), bytes.size());
  f.Close();
}

// What a call throws, or "" when it does not.
std::string Refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A signed site published into www, its state in state/.
struct PublisherState : ::testing::Test {
  // Declared first on purpose: members initialise in declaration order, and every path below is
  // built from dir, so moving this field down would build paths from an unconstructed TempDir.
  TempDir dir;
  std::string www = dir.Folder("www");
  // state has no trailing separator, so its files are reached as state + "/state", while www ends
  // with one and takes "upload/..." directly.
  std::string state = dir.Folder() + "state";
  std::string keyFile = dir.Folder() + "site.key";
  // The publisher serves the manifest here and its signature beside it as manifest + ".sig";
  // published roots appear as manifest + ".N.root" for version N.
  std::string manifest = www + "upload/update/xml/cvupd_2025.xml";
  std::string signature = manifest + ".sig";
  // The agents' configured keys, holding only the site key's public half; Verify and PublishRoot
  // treat them as root version 0.
  TTrustKeys keys;
  // A fresh key for each test, saved unencrypted to keyFile by the constructor, so every publish
  // and resign can load it without a passphrase.
  TSigningKey key = TSigningKey::Generate();

  PublisherState() {
    key.Save(keyFile);
    keys.Add(key.Public());
  }
  // Writes a distinct input file per id under "in", then points a publish at www, the state folder
  // and keyFile, with a fixed date string.
  tools::PublishOptions Options(int id, const std::string& bytes) {
    const std::string file = dir.Folder("in") + "upd" + std::to_string(id) + ".bin";
    WriteAll(file, bytes);
    tools::PublishOptions o;
    o.OutDir = www;
    o.BaseUrl = "http://127.0.0.1:8000";
    o.InputFile = file;
    o.Id = id;
    o.Date = "13.12.2026";
    o.SignKeyFile = keyFile;
    o.StateDir = state;
    return o;
  }
  tools::PublishResult Publish(int id, const std::string& bytes) { return tools::PublishUpdate(Options(id, bytes)); }
  tools::ResignOptions ResignOptions(const std::string& stateDir) {
    tools::ResignOptions o;
    o.OutDir = www;
    o.SignKeyFiles = {keyFile};
    o.StateDir = stateDir;
    return o;
  }
  tools::PublishResult Resign() { return tools::Resign(ResignOptions(state)); }
  // Checks the served site as an agent would: the initial root is built from the given keys with
  // threshold 1, and the site is fetched straight from the www folder at the current time.
  tools::SiteReport Verify(const TTrustKeys& with) {
    TTrustSetup trust;
    trust.Checked = true;
    trust.Initial = TRootDocument::FromKeys(with, 1);
    return tools::VerifySite(trust, "http://127.0.0.1:8000/upload/update/xml/cvupd_2025.xml", tools::FolderFetch(www),
                             Now());
  }
  // A signature document over the served manifest, made with the site's key.
  std::string Signed(std::uint64_t sequence) {
    const std::string m = ReadAll(manifest);
    TSignedManifest sig;
    sig.Site = "updates";
    sig.Sequence = sequence;
    sig.Issued = Now();
    sig.Expires = Now() + 86400;
    sig.ManifestSize = static_cast<std::int64_t>(m.size());
    sig.ManifestHash = TContentHash::Of(m);
    sig.Signatures.push_back(key.Sign(sig.SignedText()));
    return sig.Document();
  }
};

TEST_F(PublisherState, AnEditedServedFolderIsRefusedAndEachDifferenceNamed) {
  // Two publishes leave the state recording sequence 2, the number every sequence refusal below
  // quotes.
  Publish(17, "seventeen");
  Publish(18, "eighteen");
  // The good bytes are kept so that each case can be undone before the next one runs.
  const std::string goodManifest = ReadAll(manifest), goodSignature = ReadAll(signature);
  std::string m = goodManifest;
  // Splices a new update element in just before the closing tag; both find calls return the same
  // position.
  const std::string withAdded =
      m.substr(0, m.find("</Updates>")) + "<update state=\"0\" id=\"99\" file=\"http://evil/x.dat\" md5=\"0\"/>" +
      m.substr(m.find("</Updates>"));
  std::string changed = goodManifest;
  // 8 is the length of descr="" (d,e,s,c,r,=,",") in the first entry, which the expected text
  // shows is update 17.
  changed.replace(changed.find("descr=\"\""), 8, "descr=\"x\"");
  std::string removed = goodManifest;
  // Erases from the first "<update " up to the second, which is exactly the first entry, update
  // 17.
  removed.erase(removed.find("<update "), removed.find("<update ", removed.find("<update ") + 1) - removed.find("<update "));
  // An empty bytes value deletes the file instead of writing it; named lists the phrases the
  // refusal must contain, all of them.
  const struct {
    const char* what;
    std::string path;
    std::string bytes;  // empty: the file is removed
    std::vector<std::string> named;
  } cases[] = {
      {"an entry added", manifest, withAdded, {"update 99 added"}},
      {"an entry changed", manifest, changed, {"update 17 changed (descr)"}},
      {"an entry removed", manifest, removed, {"update 17 removed"}},
      {"the manifest removed", manifest, "", {"manifest is not served"}},
      {"the sequence lowered", signature, Signed(1), {"served signature has sequence 1, the publisher signed 2"}},
      {"the sequence at the maximum", signature, Signed(9223372036854775807ull),
       {"served signature has sequence 9223372036854775807, the publisher signed 2"}},
      {"the signature removed", signature, "", {"signature document is not served"}},
      {"a root nobody published", manifest + ".1.root", "nxupd-root 1\n", {"root version 1 is served but was never published"}},
      {"two at once", manifest, withAdded, {"update 99 added", "root version 2 is served"}},
  };
  // For each case: damage the served folder, check that both a publish and a resign refuse, naming
  // every difference and offering --adopt, check that nothing was signed or written, then restore.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.bytes.empty())
      std::filesystem::remove(c.path);
    else
      WriteAll(c.path, c.bytes);
    // This case also serves an unpublished root 2, so two differences must be named at once.
    if (std::string(c.what) == "two at once") WriteAll(manifest + ".2.root", "x");
    // Captured after the damage, so the later check proves the refused runs did not rewrite the
    // signature; an empty string stands for the file being absent.
    const std::string servedSignature = Exists(signature) ? ReadAll(signature) : "";
    for (const std::string& refusal :
         {Refusal([&] { Publish(19, "nineteen"); }), Refusal([&] { Resign(); })}) {
      for (const auto& n : c.named) EXPECT_NE(refusal.find(n), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("--adopt"), std::string::npos) << refusal;
    }
    EXPECT_EQ(Exists(signature) ? ReadAll(signature) : "", servedSignature) << "nothing is signed";
    // The parts folder for id 19 would be the first thing a publish writes, so its absence shows
    // the refusal came before any output.
    EXPECT_FALSE(Exists(www + "upload/update/parts/19")) << "nothing is written";
    WriteAll(manifest, goodManifest);
    WriteAll(signature, goodSignature);
    // The .root files exist only in some cases; std::filesystem::remove returns false for a
    // missing path instead of throwing.
    std::filesystem::remove(manifest + ".1.root");
    std::filesystem::remove(manifest + ".2.root");
  }
  // Every refused run left the state at 2, so the first accepted publish after them signs sequence
  // 3.
  EXPECT_EQ(Publish(19, "nineteen").Sequence, 3u);
}

TEST_F(PublisherState, ResignBumpsTheSequenceAndKeepsTheManifest) {
  Publish(17, "seventeen");
  const std::string before = ReadAll(manifest);
  // One publish recorded sequence 1; resigning signs the same manifest again as sequence 2.
  const auto r = Resign();
  EXPECT_EQ(r.Sequence, 2u);
  EXPECT_EQ(ReadAll(manifest), before);
  std::string why;
  const auto sig = TSignedManifest::Parse(ReadAll(signature), why);
  ASSERT_TRUE(sig) << why;
  EXPECT_EQ(sig->Sequence, 2u);
  EXPECT_EQ(sig->Site, "updates");
  // No root was ever published, so the new signature stays under root version 0.
  EXPECT_EQ(sig->RootVersion, 0u);
  // Issued is set at signing time; 60 seconds of slack covers a slow test machine.
  EXPECT_GE(sig->Issued, Now() - 60);
  EXPECT_TRUE(Verify(keys).Trusted);
  // Sequences count across resigns and publishes alike: 2, then 3, then 4.
  EXPECT_EQ(Resign().Sequence, 3u);
  EXPECT_EQ(Publish(18, "x").Sequence, 4u);
  // Nothing to sign again where nothing was published.
  TempDir empty;
  // A new state folder and an empty www hold nothing published, so there is nothing to resign.
  auto o = ResignOptions(empty.Folder() + "state");
  o.OutDir = empty.Folder("www");
  EXPECT_NE(Refusal([&] { tools::Resign(o); }).find("nothing to sign again"), std::string::npos);
}

TEST_F(PublisherState, AdoptTakesOverACheckedSiteOnly) {
  Publish(17, "seventeen");
  Publish(18, "eighteen");
  // A state folder with no record of the site, as if the real one were lost.
  const std::string lost = dir.Folder() + "lost-state";
  auto o = ResignOptions(lost);
  EXPECT_NE(Refusal([&] { tools::Resign(o); }).find("has no record of"), std::string::npos);
  o.Adopt = true;
  // Adopting needs trusted keys to check the served site against; without them the refusal points
  // at --key.
  EXPECT_NE(Refusal([&] { tools::Resign(o); }).find("--key"), std::string::npos);
  o.Keys.Add(TSigningKey::Generate().Public());
  EXPECT_NE(Refusal([&] { tools::Resign(o); }).find("not trusted"), std::string::npos) << "a stranger's key";
  // A refused adoption leaves no state file behind.
  EXPECT_FALSE(Exists(lost + "/state"));
  o.Keys = keys;
  // The served signature names the site "updates", so a different requested name fails the check
  // even with the right keys.
  o.SiteName = "other";
  EXPECT_NE(Refusal([&] { tools::Resign(o); }).find("not trusted"), std::string::npos) << "another site's name";
  o.SiteName.clear();
  // With the right keys and no name given, the served sequence 2 is taken over and the next one,
  // 3, is signed.
  const auto r = tools::Resign(o);
  EXPECT_EQ(r.Sequence, 3u);
  EXPECT_NE(r.Notes.back().find("took over"), std::string::npos);
  // From then on the taken-over state is the one that matches.
  EXPECT_EQ(tools::Resign(ResignOptions(lost)).Sequence, 4u);
  EXPECT_NE(Refusal([&] { Resign(); }).find("sequence 4, the publisher signed 2"), std::string::npos);
}

TEST_F(PublisherState, ASequenceAtTheMaximumIsNeverIncremented) {
  Publish(17, "seventeen");
  // 9223372036854775807 is the largest std::int64_t value; the served signature now sits at it.
  WriteAll(signature, Signed(9223372036854775807ull));
  auto o = ResignOptions(dir.Folder() + "adopted");
  o.Adopt = true;
  o.Keys = keys;
  // Adoption would have to sign the next sequence, which does not exist, so it refuses instead of
  // wrapping or overflowing.
  EXPECT_NE(Refusal([&] { tools::Resign(o); }).find("at its maximum"), std::string::npos);
  o.Adopt = false;
  EXPECT_NE(Refusal([&] { tools::Resign(o); }).find("at its maximum"), std::string::npos);
  auto p = Options(18, "x");
  p.StateDir = o.StateDir;
  // A publish through the same state folder hits the same limit, writes no parts and leaves the
  // served signature at the maximum.
  EXPECT_NE(Refusal([&] { tools::PublishUpdate(p); }).find("at its maximum"), std::string::npos);
  EXPECT_FALSE(Exists(www + "upload/update/parts/18"));
  std::string why;
  EXPECT_EQ(TSignedManifest::Parse(ReadAll(signature), why)->Sequence, 9223372036854775807ull);
}

TEST_F(PublisherState, TheSiteNameIsTheStatesAndTheStateIsPrivate) {
  auto o = Options(17, "x");
  // The first publish into an empty state folder sets the site name it keeps from then on.
  o.SiteName = "branch-1";
  const auto r = tools::PublishUpdate(o);
  EXPECT_EQ(r.Site, "branch-1");
  o.SiteName = "branch-2";
  EXPECT_NE(Refusal([&] { tools::PublishUpdate(o); }).find("keeps its name"), std::string::npos);
  // An empty name means the state's own name is used.
  o.SiteName.clear();
  EXPECT_EQ(tools::PublishUpdate(o).Site, "branch-1");
  o.StateDir.clear();
  EXPECT_NE(Refusal([&] { tools::PublishUpdate(o); }).find("state folder"), std::string::npos);
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  // No group or other permission bits may be set on the state folder.
  EXPECT_EQ(st.st_mode & 077, 0u);
  ::chmod(state.c_str(), 0755);
  o.StateDir = state;
  EXPECT_NE(Refusal([&] { tools::PublishUpdate(o); }).find("owner's alone"), std::string::npos);
  ::chmod(state.c_str(), 0700);
#endif
  // A run that ended after serving, before the state recorded it, is taken
  // as it stands.
  o.StateDir = state;
  // Sequence trace: the branch-1 publish signed 1, the empty-name publish signed 2, this one signs
  // 3, and the resign below must sign 4.
  tools::PublishUpdate(o);
  std::string text = ReadAll(state + "/state");
  const std::string m = ReadAll(manifest), s = ReadAll(signature);
  // Appends pending lines giving the size and hash of the served manifest and signature, as a run
  // would record them before serving. The state folder's copies are then overwritten with other
  // bytes, so only the pending record matches what is served.
  WriteAll(state + "/state", text + "pending-manifest " + std::to_string(m.size()) + " " + TContentHash::Of(m) +
                                 "\npending-signature " + std::to_string(s.size()) + " " + TContentHash::Of(s) + "\n");
  WriteAll(state + "/cvupd_2025.xml", "<root/>");
  WriteAll(state + "/cvupd_2025.xml.sig", "old");
  EXPECT_EQ(tools::Resign(ResignOptions(state)).Sequence, 4u);
}

// Keys as keygen writes them.
TEST(PublisherKeys, EncryptedKeyFilesOpenWithTheirPassphraseOnly) {
  TempDir dir;
  const std::string path = dir.Folder() + "root.key", right = dir.Folder() + "pass", wrong = dir.Folder() + "bad";
  // The passphrase file ends in CRLF and carries a second line; the comment's own words say only
  // the first line counts.
  WriteAll(right, "correct horse battery\r\nsecond line ignored\n");
  // The wrong passphrase is a prefix of the right one, so a match on a prefix would wrongly open
  // the key.
  WriteAll(wrong, "correct horse\n");
  const auto key = TSigningKey::Generate();
  key.SaveEncrypted(path, tools::ReadPassphrase({right}, path));
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Exactly 0600, owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  const std::string text = ReadAll(path);
  // rfind with position 0 is a starts-with test: the header line, then the public key line in the
  // clear.
  EXPECT_EQ(text.rfind("nxupd-secret-key 2\npublic " + key.Public().Base64() + "\n", 0), 0u) << text;
  EXPECT_EQ(text.find("correct horse"), std::string::npos);
  EXPECT_TRUE(TSigningKey::IsEncrypted(path));
  // The public half is readable from the encrypted file without any passphrase.
  EXPECT_EQ(TSigningKey::ReadPublic(path).Bytes, key.Public().Bytes) << "the public key needs no passphrase";
  const auto loaded = TSigningKey::Load(path, {right});
  EXPECT_EQ(loaded.Public().Bytes, key.Public().Bytes);
  // The loaded key signs the same bytes as the original key, so its secret half came back whole.
  EXPECT_EQ(loaded.Sign("text").Bytes, key.Sign("text").Bytes);
  const std::string refusal = Refusal([&] { TSigningKey::Load(path, {wrong}); });
  EXPECT_EQ(refusal, "the passphrase does not open the key file " + path);
  EXPECT_NE(Refusal([&] { TSigningKey::Load(path, {dir.Folder() + "missing"}); }).find("passphrase file"),
            std::string::npos);
  // Saving over an existing key file is refused, so a key is never silently replaced.
  EXPECT_NE(Refusal([&] { key.SaveEncrypted(path, tools::ReadPassphrase({right}, path)); }).find("exists"),
            std::string::npos);
  // A damaged file is no key file, and nothing of it is shown.
  std::string damaged = text;
  // Flips one character near the end to 'A', or to 'B' when it already was 'A', so the copy is
  // sure to differ.
  damaged[damaged.size() - 5] = damaged[damaged.size() - 5] == 'A' ? 'B' : 'A';
  WriteAll(dir.Folder() + "damaged.key", damaged);
  // Gives the damaged copy the owner-only mode keygen gives, so it differs from a real key file
  // only in its bytes.
  OwnerOnly(dir.Folder() + "damaged.key");
  // Damage is reported with exactly the wrong-passphrase message, so nothing of the file's
  // contents appears.
  EXPECT_EQ(Refusal([&] { TSigningKey::Load(dir.Folder() + "damaged.key", {right}); }),
            "the passphrase does not open the key file " + dir.Folder() + "damaged.key");
  // Today's unencrypted files still load.
  key.Save(dir.Folder() + "plain.key");
  EXPECT_FALSE(TSigningKey::IsEncrypted(dir.Folder() + "plain.key"));
  // An unencrypted key loads with no passphrase files at all.
  EXPECT_EQ(TSigningKey::Load(dir.Folder() + "plain.key").Public().Bytes, key.Public().Bytes);
}

// Runs the tool with its output in a file; the exit code.
int RunTool(const std::string& args, const std::string& output) {
  // Both output streams go to the file, and stdin is empty so the tool cannot wait on a prompt. On
  // POSIX std::system returns a wait status, which is decoded to the exit code; a tool killed by a
  // signal gives -1.
  const int status = std::system((std::string(NXUPD_PUBLISH_EXE) + " " + args + " >" + output + " 2>&1 </dev/null").c_str());
#ifdef _WIN32
  return status;
#else
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

TEST(PublisherKeys, KeygenAndPubkeyOnTheCommandLine) {
  TempDir dir;
  const std::string d = dir.Folder(), out = d + "out.txt";
  WriteAll(d + "pass", "a passphrase\n");
  EXPECT_EQ(RunTool("keygen --out " + d + "enc.key --passphrase-file " + d + "pass", out), 0) << ReadAll(out);
  // The passphrase never appears in keygen's output, though the new public key does.
  EXPECT_EQ(ReadAll(out).find("a passphrase"), std::string::npos);
  const std::string pub = TSigningKey::ReadPublic(d + "enc.key").Base64();
  EXPECT_NE(ReadAll(out).find(pub), std::string::npos);
  EXPECT_EQ(RunTool("pubkey " + d + "enc.key", out), 0);
  EXPECT_NE(ReadAll(out).find(pub), std::string::npos);
  EXPECT_NE(ReadAll(out).find(TSigningKey::ReadPublic(d + "enc.key").Id), std::string::npos);

  EXPECT_EQ(RunTool("keygen --out " + d + "plain.key --unencrypted", out), 0);
  // Takes the 88 characters that follow the unencrypted file's header line, the secret part the
  // tool must never print.
  const std::string secretLine = ReadAll(d + "plain.key").substr(std::string("nxupd-secret-key 1\n").size(), 88);
  EXPECT_EQ(ReadAll(out).find(secretLine), std::string::npos) << "the secret is never shown";
  EXPECT_EQ(RunTool("pubkey " + d + "plain.key", out), 0);
  EXPECT_EQ(ReadAll(out).find(secretLine), std::string::npos);

  // No passphrase to be had, a wrong one, bad arguments.
  EXPECT_EQ(RunTool("keygen --out " + d + "none.key", out), 1);
  EXPECT_FALSE(Exists(d + "none.key"));
  WriteAll(d + "bad", "another\n");
  WriteAll(d + "u.dat", "update");
  // A publish whose passphrase does not open the key exits 1 before creating the www folder.
  EXPECT_EQ(RunTool("--out " + d + "www --base-url http://h --file " + d + "u.dat --id 1 --state-dir " + d +
                    "state --sign " + d + "enc.key --passphrase-file " + d + "bad",
                out),
            1);
  // One line (Windows ends it with "\r\n").
  const std::string refused = ReadAll(out);
  EXPECT_EQ(refused.rfind("nxupd-publish: the passphrase does not open the key file " + d + "enc.key", 0), 0u)
      << refused;
  // The refusal is a single line prefixed with the tool's name.
  EXPECT_EQ(std::count(refused.begin(), refused.end(), '\n'), 1) << refused;
  EXPECT_FALSE(Exists(d + "www"));
  // Exit 2 is for usage errors: options that contradict each other, missing arguments or an
  // unreadable key value.
  EXPECT_EQ(RunTool("keygen --out " + d + "x.key --unencrypted --passphrase-file " + d + "pass", out), 2);
  EXPECT_EQ(RunTool("keygen", out), 2);
  EXPECT_EQ(RunTool("pubkey", out), 2);
  // Each command's help exits 0.
  for (const char* help : {"keygen --help", "pubkey --help", "resign --help", "root --help", "root new --help",
                           "root sign --help", "root publish --help", "verify --help"})
    EXPECT_EQ(RunTool(help, out), 0) << help;
  EXPECT_EQ(RunTool("root", out), 2);
  EXPECT_EQ(RunTool("root new --state-dir " + d + "s --root-key nokey --root-threshold 1 --signing-key " + pub +
                    " --signing-threshold 1 --out-file " + d + "r",
                out),
            2)
      << ReadAll(out);
  EXPECT_EQ(RunTool("resign --out " + d + "www", out), 2);
}

// Root documents made, signed and published by the tool's functions.
struct PublisherRoots : PublisherState {
  // Three root keys saved unencrypted; New asks for 2 of them.
  std::vector<std::string> rootKeyFiles;
  std::string pass = dir.Folder() + "pass";
  std::string signingFile = dir.Folder() + "signing.key";
  // The online signing key a new root names; it is not among the agents' configured keys.
  TSigningKey signing = TSigningKey::Generate();
  TTrustKeys rootKeys, signingKeys;

  PublisherRoots() {
    WriteAll(pass, "root passphrase\n");
    for (int i = 0; i < 3; ++i) {
      const auto k = TSigningKey::Generate();
      rootKeyFiles.push_back(dir.Folder() + "root" + std::to_string(i) + ".key");
      // Unencrypted: the passphrase path is covered above, and Argon2id at
      // its moderate cost would slow every signature here.
      k.Save(rootKeyFiles.back());
      rootKeys.Add(k.Public());
    }
    signing.Save(signingFile);
    signingKeys.Add(signing.Public());
  }
  // Writes an unsigned root to out; its version and sequence floor come from what the state has
  // recorded.
  tools::RootResult New(const std::string& out) {
    tools::RootNewOptions o;
    o.StateDir = state;
    o.RootKeys = rootKeys;
    o.RootThreshold = 2;
    o.SigningKeys = signingKeys;
    o.SigningThreshold = 1;
    o.OutFile = out;
    return tools::NewRoot(o, Now());
  }
  tools::RootResult Sign(const std::string& file, std::vector<std::string> keyFiles) {
    tools::RootSignOptions o;
    o.File = file;
    o.KeyFiles = std::move(keyFiles);
    return tools::SignRoot(o);
  }
  // Publishes the signed root into www, checked against the agents' configured keys as root
  // version 0.
  tools::RootResult PublishRoot(const std::string& file) {
    tools::RootPublishOptions o;
    o.File = file;
    o.State.OutDir = www;
    o.State.StateDir = state;
    o.State.Keys = keys;  // the agents' configured keys: root version 0
    return tools::PublishRoot(o, Now());
  }
};

TEST_F(PublisherRoots, NewSignPublishGiveARootThatAgentsAccept) {
  Publish(17, "seventeen");
  Publish(18, "eighteen");
  const std::string file = dir.Folder() + "root1.txt";
  const auto made = New(file);
  EXPECT_EQ(made.Root.Version, 1u);
  // Two publishes recorded sequence 2, which becomes the floor.
  EXPECT_EQ(made.Root.SequenceFloor, 2u) << "the last sequence the state signed";
  std::string why;
  // A root file with no signatures does not parse as a root document.
  EXPECT_FALSE(TRootDocument::Parse(ReadAll(file), why)) << "unsigned";
  EXPECT_NE(Refusal([&] { PublishRoot(file); }).find("not signed yet"), std::string::npos);

  // One root key of the 2 of 3 is not enough, the agents' key besides.
  Sign(file, {keyFile, rootKeyFiles[0]});
  const auto doc = TRootDocument::Parse(ReadAll(file), why);
  ASSERT_TRUE(doc) << why;
  EXPECT_NE(TRootDocument::FromKeys(keys, 1).VerifySuccessor(*doc, why), TTrustVerdict::Trusted);
  EXPECT_NE(Refusal([&] { PublishRoot(file); }).find("1 of the 2"), std::string::npos);
  // A second signature by the same key is refused by the tool, and counts
  // once where a document carries it anyway.
  EXPECT_NE(Refusal([&] { Sign(file, {rootKeyFiles[0]}); }).find("already"), std::string::npos);
  // A hand-built copy that carries the same signature twice is still not trusted, because a
  // repeated key is counted once.
  TRootDocument twice = *doc;
  twice.Signatures.push_back(twice.Signatures.back());
  EXPECT_NE(TRootDocument::FromKeys(keys, 1).VerifySuccessor(twice, why), TTrustVerdict::Trusted);
  // A key of neither root is refused once the previous root is known.
  tools::RootSignOptions stranger;
  stranger.File = file;
  stranger.KeyFiles = {signingFile};
  // The file given as the previous root is the same file, so SignRoot refuses it as not the
  // previous one.
  stranger.PreviousFile = file;  // not the one before: refused as such
  EXPECT_NE(Refusal([&] { tools::SignRoot(stranger); }).find("not the one before"), std::string::npos);

  // A second root key brings the count to 2 of 3; with the configured key this makes the successor
  // trusted.
  Sign(file, {rootKeyFiles[2]});
  const auto signedDoc = TRootDocument::Parse(ReadAll(file), why);
  ASSERT_TRUE(signedDoc) << why;
  EXPECT_EQ(TRootDocument::FromKeys(keys, 1).VerifySuccessor(*signedDoc, why), TTrustVerdict::Trusted) << why;
  const auto published = PublishRoot(file);
  // Publishing serves the file byte for byte as the version 1 root.
  EXPECT_EQ(ReadAll(manifest + ".1.root"), ReadAll(file));
  EXPECT_NE(Refusal([&] { PublishRoot(file); }).find("the next is 2"), std::string::npos);

  // Signing under root 1: its signing key only.
  EXPECT_NE(Refusal([&] { Resign(); }).find("not a signing key of root version 1"), std::string::npos);
  auto o = ResignOptions(state);
  o.SignKeyFiles = {signingFile};
  const auto r = tools::Resign(o);
  EXPECT_EQ(r.RootVersion, 1u);
  EXPECT_EQ(r.Sequence, 3u);
  // The agents start from the configured keys and follow the served root 1 to trust the new
  // signature.
  const auto report = Verify(keys);
  EXPECT_TRUE(report.Trusted);
  EXPECT_EQ(report.RootVersion, 1u);

  // Root 2 follows root 1: a root key of root 1 that is not one of root 2's
  // signs as the previous root's when that root is given.
  const std::string file2 = dir.Folder() + "root2.txt";
  tools::RootNewOptions n;
  n.StateDir = state;
  // Root 2 has one root key, rootKeyFiles[1], which is also one of root 1's keys.
  n.RootKeys.Add(TSigningKey::Load(rootKeyFiles[1]).Public());
  n.RootThreshold = 1;
  n.SigningKeys = signingKeys;
  n.SigningThreshold = 1;
  n.OutFile = file2;
  // The state has recorded root 1, so the new root is version 2.
  EXPECT_EQ(tools::NewRoot(n, Now()).Root.Version, 2u);
  // rootKeyFiles[0] belongs to root 1 only, and without the previous root the tool cannot place
  // it, so it asks for --previous.
  EXPECT_NE(Refusal([&] { Sign(file2, {rootKeyFiles[0]}); }).find("--previous"), std::string::npos);
  tools::RootSignOptions withState;
  withState.File = file2;
  withState.KeyFiles = {rootKeyFiles[0], rootKeyFiles[1]};
  // With the state folder given, the tool finds root 1 itself, so keys of the previous root are
  // accepted.
  withState.StateDir = state;
  tools::SignRoot(withState);
  withState.KeyFiles = {signingFile};
  EXPECT_NE(Refusal([&] { tools::SignRoot(withState); }).find("neither"), std::string::npos);
  // A further key of root 1 signs, and the tool accepts it through the state folder.
  withState.KeyFiles = {rootKeyFiles[2]};
  tools::SignRoot(withState);
  PublishRoot(file2);
  // The same signing-key options now resign under root 2.
  EXPECT_EQ(tools::Resign(o).RootVersion, 2u);
  // Agents walk from the configured keys through roots 1 and 2.
  EXPECT_TRUE(Verify(keys).Trusted);
}

}  // namespace
}  // namespace nxr::engine
