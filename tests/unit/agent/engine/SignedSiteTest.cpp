// The signed chain: hashes, trusted keys, the signature document and what
// the publisher signs and checks.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "agent/engine/trust/TContentHash.h"
#include "agent/engine/trust/TRootDocument.h"
#include "agent/engine/trust/TSignedManifest.h"
#include "agent/engine/trust/TTrustChain.h"
#include "agent/engine/trust/TTrustState.h"
#include "agent/engine/trust/TTrustKeys.h"
#include "tests/unit/agent/engine/EngineTestUtil.h"
#include "tools/nxupd-publish/SigningKey.h"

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
  // Two fixed known digests, so the hash's output is checked, not only its consistency with
  // itself.
  EXPECT_EQ(TContentHash::Of(""), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(TContentHash::Of("abc"), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  std::string big(100000, 'x');
  // Fills the buffer with a varying byte pattern, so a piece boundary lost or repeated would
  // change the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  TContentHash h;
  // 100000 bytes in pieces of 7777 give twelve full pieces and a last one of 6676; substr clamps
  // that last piece to the end.
  for (std::size_t at = 0; at < big.size(); at += 7777) h.Update(std::string_view(big).substr(at, 7777));
  EXPECT_EQ(h.HexDigest(), TContentHash::Of(big));
  // HexDigest resets the hash, so a second digest is that of no input.
  EXPECT_EQ(h.HexDigest(), TContentHash::Of("")) << "a digest starts the hash afresh";
  EXPECT_TRUE(TContentHash::IsHexDigest(TContentHash::Of("a")));
  // Only lowercase hex of exactly 64 characters passes.
  EXPECT_FALSE(TContentHash::IsHexDigest(std::string(64, 'A')));
  EXPECT_FALSE(TContentHash::IsHexDigest(std::string(63, 'a')));
}

TEST(TrustKeys, ReadsTheSettingsListAndRefusesAnythingElse) {
  const auto a = TSigningKey::Generate().Public();
  const auto b = TSigningKey::Generate().Public();
  // A key's Id is 16 characters long.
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
    // Parse returns whether the whole text was accepted; on refusal it fills why and adds no key,
    // not even the valid ones that came earlier.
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
  // Times are written as yyyy-mm-ddThh:mm:ssZ in UTC.
  EXPECT_EQ(FormatUtc(1797206399), "2026-12-13T23:59:59Z");
  // Refused: a February 29 in a year that is not a leap year, a space for the T, hour 24, a moment
  // before 1970, no Z and an unpadded month.
  for (const char* bad : {"2026-02-29T00:00:00Z", "2026-12-13 23:59:59Z", "2026-12-13T24:00:00Z", "1969-12-31T23:59:59Z",
                          "2026-12-13T23:59:59", "2026-1-13T23:59:59Z"})
    EXPECT_FALSE(ParseUtc(bad)) << bad;
}

struct Signed : ::testing::Test {
  TSigningKey key = TSigningKey::Generate();
  TSigningKey other = TSigningKey::Generate();
  // A fixed moment keeps every verdict below independent of the machine's clock.
  static constexpr std::int64_t kNow = 1797206400;  // 2026-12-14

  TSignedManifest Make(std::uint64_t sequence, std::int64_t expires, const TSigningKey& by) {
    TSignedManifest m;
    m.Site = "updates";
    m.Sequence = sequence;
    // Issued is 60 seconds before kNow; the size and hash are arbitrary, since the signature
    // covers only SignedText.
    m.Issued = kNow - 60;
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
  // Writing a parsed document back reproduces the original bytes exactly.
  EXPECT_EQ(read->Document(), doc);
  EXPECT_EQ(read->Sequence, 7u);
  EXPECT_EQ(read->Site, "updates");
  EXPECT_EQ(read->Issued, kNow - 60);

  // Replaces only the first occurrence of from.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string d = doc;
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  // From the first "signature " line to the end, trailing newline included.
  const std::string sigLine = doc.substr(doc.find("signature "));
  std::string seventeen;
  // 17 copies of the signature line exceed the bound the parser keeps.
  for (int i = 0; i < 17; ++i) seventeen += sigLine;
  const std::string malformed[] = {
      "",
      doc.substr(0, doc.size() - 1),                      // cut inside the last line
      doc.substr(0, doc.find("signature ")),              // no signature
      doc.substr(0, 40),                                  // cut in the signed lines
      replaced("nxupd-signed 2", "nxupd-signed 3"),
      replaced("nxupd-signed 2", "nxupd-signed 1"),       // the first form has no site line
      replaced("site updates", "site "),
      replaced("site updates", "site up/dates"),
      replaced("root 0", "root -1"),
      replaced("root 0\n", ""),
      replaced("issued ", "issued x"),
      replaced("sequence 7", "sequence 07"),
      replaced("sequence 7", "sequence 0"),
      replaced("sequence 7", "sequence -7"),
      replaced("sequence 7", "sequence 9223372036854775808"),
      replaced("\n", "\r\n"),
      replaced("expires ", "expires  "),
      replaced("manifest 1234", "manifest 1234 "),
      replaced("manifest 1234", "manifest x"),
      doc + "\n",
      doc + "trailer\n",
      doc.substr(0, doc.find("signature ")) + seventeen,  // more signatures than the bound
      replaced(sigLine, "signature " + std::string(16, 'g') + sigLine.substr(26)),
      replaced(sigLine, sigLine.substr(0, sigLine.size() - 3) + "\n"),
      replaced(sigLine, sigLine.substr(0, 40) + "\xff" + sigLine.substr(41)),  // not base64's alphabet
      std::string(5000, 'a'),
  };
  for (const std::string& m : malformed) EXPECT_FALSE(TSignedManifest::Parse(m, why)) << m;

  // The first form is still read (sites signed before roots existed).
  TSignedManifest first = Make(3, kNow + 60, key);
  first.Format = 1;
  // SignedText depends on Format, so the document is signed again after the format changes.
  first.Signatures = {key.Sign(first.SignedText())};
  const auto again = TSignedManifest::Parse(first.Document(), why);
  ASSERT_TRUE(again) << why;
  EXPECT_EQ(again->Format, 1);
  EXPECT_EQ(again->Document(), first.Document());
}

// Keys of one role and the documents they sign, as a maker keeps them.
struct Keyring {
  std::vector<TSigningKey> keys;
  // Generates n keys that stand for one role, such as a root's offline keys.
  explicit Keyring(int n) {
    for (int i = 0; i < n; ++i) keys.push_back(TSigningKey::Generate());
  }
  TTrustKeys Public() const {
    TTrustKeys out;
    for (const auto& k : keys) out.Add(k.Public());
    return out;
  }
};

struct Chain : Signed {
  // Root 1's keys and root 2's are separate rings; online and online2 are the signing keys those
  // roots name, and thief is named by no root.
  Keyring offline{3};   // root keys of root 1 (2 of 3)
  Keyring offline2{3};  // root keys of root 2
  TSigningKey online = TSigningKey::Generate();
  TSigningKey online2 = TSigningKey::Generate();
  TSigningKey thief = TSigningKey::Generate();

  // The installation's own root: `key` alone.
  TRootDocument Initial() const {
    TTrustKeys k;
    k.Add(key.Public());
    // Version 0 with threshold 1: the only key is the installation's configured one.
    return TRootDocument::FromKeys(k, 1);
  }
  static TRootDocument Root(std::uint64_t version, const Keyring& rootKeys, std::size_t rootThreshold,
                            const TSigningKey& signing, std::uint64_t floor = 0, const std::string& site = "updates") {
    TRootDocument r;
    r.Site = site;
    r.Version = version;
    r.Expires = kNow + 365 * 86400;
    r.SequenceFloor = floor;
    r.RootThreshold = rootThreshold;
    r.RootKeys = rootKeys.Public();
    r.SigningThreshold = 1;
    r.SigningKeys.Add(signing.Public());
    return r;
  }
  // r is taken by value, so the caller's document stays unsigned; keys sign in the order given,
  // and a key listed twice signs twice.
  static std::string SignedBy(TRootDocument r, std::initializer_list<const TSigningKey*> by) {
    for (const TSigningKey* k : by) r.Signatures.push_back(k->Sign(r.SignedText()));
    return r.Document();
  }
  TSignedManifest Sig(std::uint64_t root, std::uint64_t sequence, const TSigningKey& by,
                      const std::string& site = "updates") {
    // Make has already signed, but changing the root version and site alters SignedText, so the
    // signatures are replaced.
    TSignedManifest m = Make(sequence, kNow + 86400, by);
    m.RootVersion = root;
    m.Site = site;
    m.Signatures = {by.Sign(m.SignedText())};
    return m;
  }

  // One pass's step 1 as a driver runs it: the signature, then every root it
  // asks for from `served` (version -> document), until a verdict.
  TTrustVerdict Walk(TTrustChain& chain, const TSignedManifest& sig, const std::map<std::uint64_t, std::string>& served) {
    // Loops while the chain asks for a root: each requested version is looked up in served. A
    // trusted root resumes the pending signature, which may ask for the next root; a missing one
    // ends the walk through RefuseMissingRoot.
    TTrustVerdict v = chain.AcceptSignature(sig.Document());
    while (v == TTrustVerdict::NeedRoot) {
      const auto it = served.find(chain.NeededRoot());
      if (it == served.end()) return chain.RefuseMissingRoot("404");
      v = chain.AcceptRoot(it->second);
      if (v == TTrustVerdict::Trusted) v = chain.ResumeSignature();
    }
    return v;
  }
};

TEST_F(Chain, RootsAreTakenOnlyInOrderAndByThresholdsOfTheOldAndTheNewKeys) {
  // Root 1 is signed by the configured key for root 0 and by two of its own three keys.
  const std::string root1 = SignedBy(Root(1, offline, 2, online), {&key, &offline.keys[0], &offline.keys[1]});
  const TRootDocument next = Root(2, offline2, 2, online2);
  const struct {
    const char* what;
    std::map<std::uint64_t, std::string> served;
    std::uint64_t sigRoot;
    const TSigningKey* signer;
    TTrustVerdict verdict;
  } cases[] = {
      {"root 1 by the configured key and two of its own", {{1, root1}}, 1, &online, TTrustVerdict::Trusted},
      {"root 1 by the configured key and one of its own",
       {{1, SignedBy(Root(1, offline, 2, online), {&key, &offline.keys[0]})}}, 1, &online, TTrustVerdict::UnknownKey},
      {"root 1 by its own keys only (not the configured one)",
       {{1, SignedBy(Root(1, offline, 2, online), {&offline.keys[0], &offline.keys[1], &offline.keys[2]})}}, 1,
       &online, TTrustVerdict::UnknownKey},
      {"root 1 with one of its keys' signatures twice",
       {{1, SignedBy(Root(1, offline, 2, online), {&key, &offline.keys[0], &offline.keys[0]})}}, 1, &online,
       TTrustVerdict::UnknownKey},
      {"root 2 by one key of the 2-of-3 root 1 (and its own)",
       {{1, root1}, {2, SignedBy(next, {&offline.keys[0], &offline2.keys[0], &offline2.keys[1]})}}, 2, &online2,
       TTrustVerdict::UnknownKey},
      {"root 2 by two keys of root 1 and two of its own",
       {{1, root1}, {2, SignedBy(next, {&offline.keys[0], &offline.keys[2], &offline2.keys[0], &offline2.keys[1]})}},
       2, &online2, TTrustVerdict::Trusted},
      {"root 2 signed only by the new keys",
       {{1, root1}, {2, SignedBy(next, {&offline2.keys[0], &offline2.keys[1], &offline2.keys[2]})}}, 2, &online2,
       TTrustVerdict::UnknownKey},
      {"a root that skips a version (version 3 served as 2)",
       {{1, root1}, {2, SignedBy(Root(3, offline2, 2, online2), {&offline.keys[0], &offline.keys[1], &offline2.keys[0], &offline2.keys[1]})}},
       2, &online2, TTrustVerdict::Malformed},
      {"an old root replayed as the next one", {{1, root1}, {2, root1}}, 2, &online2, TTrustVerdict::Rollback},
      {"a root of another site",
       {{1, SignedBy(Root(1, offline, 2, online, 0, "other"), {&key, &offline.keys[0], &offline.keys[1]})}}, 1,
       &online, TTrustVerdict::WrongSite},
      {"the site's signature by a signing key the root does not name", {{1, root1}}, 1, &thief,
       TTrustVerdict::UnknownKey},
      {"a root the site does not serve", {}, 1, &online, TTrustVerdict::Malformed},
  };
  for (const auto& c : cases) {
    TTrustChain chain;
    // No pinned site and an empty state, at kNow.
    chain.Begin(Initial(), "", {}, kNow);
    EXPECT_EQ(Walk(chain, Sig(c.sigRoot, 5, *c.signer), c.served), c.verdict) << c.what << ": " << chain.Reason();
    if (c.verdict == TTrustVerdict::Trusted) {
      // A trusted walk moves the state and the current root to the signature's root version and
      // marks the chain changed.
      EXPECT_EQ(chain.State().RootVersion, c.sigRoot) << c.what;
      EXPECT_EQ(chain.Root().Version, c.sigRoot) << c.what;
      EXPECT_TRUE(chain.Changed()) << c.what;
    } else {
      // A refused signature leaves no manifest binding, so no manifest can be checked against it.
      EXPECT_FALSE(chain.ManifestBinding()) << c.what;
    }
  }
}

TEST_F(Chain, ANewRootRecoversFromAStolenSigningKeysSequenceAndTheOldKeyIsRefusedAfter) {
  // Root 1 names `online`, which is stolen; the thief signs the highest
  // sequence there is, and every agent takes it.
  const std::string root1 = SignedBy(Root(1, offline, 2, online), {&key, &offline.keys[0], &offline.keys[1]});
  TTrustChain chain;
  chain.Begin(Initial(), "", {}, kNow);
  // The walk is accepted at the largest std::int64_t sequence, so every later sequence looks
  // older.
  ASSERT_EQ(Walk(chain, Sig(1, 9223372036854775807ull, online), {{1, root1}}), TTrustVerdict::Trusted);
  const TTrustState poisoned = chain.State();
  EXPECT_EQ(poisoned.Sequence, 9223372036854775807ull);

  // The maker's honest publication is refused until it recovers...
  chain.Begin(Initial(), "", poisoned, kNow);
  // Sequence 12 is below the stored maximum, so it is refused as a rollback.
  EXPECT_EQ(Walk(chain, Sig(1, 12, online), {{1, root1}}), TTrustVerdict::Rollback);
  // ... with one new root, made offline, that replaces the key and sets the
  // floor, and one publication under it.
  const std::string root2 = SignedBy(Root(2, offline, 2, online2, 12), {&offline.keys[1], &offline.keys[2]});
  chain.Begin(Initial(), "", poisoned, kNow);
  ASSERT_EQ(Walk(chain, Sig(2, 12, online2), {{1, root1}, {2, root2}}), TTrustVerdict::Trusted) << chain.Reason();
  const TTrustState recovered = chain.State();
  EXPECT_EQ(recovered.RootVersion, 2u);
  // The accepted sequence drops back to 12, the floor.
  EXPECT_EQ(recovered.Sequence, 12u);

  // The stolen key, under the old root or claiming the new one, is refused from then on.
  for (std::uint64_t root : {1u, 2u}) {
    chain.Begin(Initial(), "", recovered, kNow);
    // Signed by online under either root, sequence 99 is refused even though it is higher.
    EXPECT_NE(Walk(chain, Sig(root, 99, online), {{1, root1}, {2, root2}}), TTrustVerdict::Trusted) << root;
  }
  // The state written and read back walks on from the stored root.
  std::string why;
  // The state's text carries root 2 itself, so the walk below needs no served roots.
  const auto read = TTrustState::Parse(recovered.Text(), why);
  ASSERT_TRUE(read) << why;
  chain.Begin(Initial(), "", *read, kNow);
  EXPECT_EQ(Walk(chain, Sig(2, 13, online2), {}), TTrustVerdict::Trusted) << chain.Reason();
}

TEST_F(Chain, SiteClockThresholdAndTheFirstFormEachHaveTheirVerdict) {
  TTrustState accepted;
  accepted.Site = "updates";
  accepted.Sequence = 5;
  accepted.Issued = kNow - 60;
  // The same signature appears twice; under threshold 2 it still counts as one key.
  TSignedManifest twice = Sig(0, 6, key);
  twice.Signatures.push_back(twice.Signatures[0]);
  TSignedManifest first = Sig(0, 6, key);
  first.Format = 1;
  first.Signatures = {key.Sign(first.SignedText())};
  TSignedManifest future = Sig(0, 6, key);
  // Issued lies twice the allowed clock slack ahead of kNow, and the document is signed again so
  // only the time is wrong.
  future.Issued = kNow + 2 * kClockSlackSeconds;
  future.Signatures = {key.Sign(future.SignedText())};
  TTrustKeys two;
  two.Add(key.Public());
  two.Add(other.Public());

  const struct {
    const char* what;
    TRootDocument initial;
    std::string pinned;
    TTrustState state;
    std::int64_t now;
    TSignedManifest sig;
    TTrustVerdict verdict;
  } cases[] = {
      {"signed by the configured key", Initial(), "", accepted, kNow, Sig(0, 6, key), TTrustVerdict::Trusted},
      {"the same publication again", Initial(), "", accepted, kNow, Sig(0, 5, key), TTrustVerdict::Trusted},
      {"an older publication", Initial(), "", accepted, kNow, Sig(0, 4, key), TTrustVerdict::Rollback},
      {"another site's publication", Initial(), "", accepted, kNow, Sig(0, 6, key, "other"), TTrustVerdict::WrongSite},
      {"another site than the one pinned", Initial(), "mirror", {}, kNow, Sig(0, 6, key), TTrustVerdict::WrongSite},
      {"the clock set back before an accepted issue time", Initial(), "", accepted, kNow - 30 * 86400,
       Sig(0, 6, key), TTrustVerdict::ClockBehind},
      {"issued in this computer's future", Initial(), "", {}, kNow, future, TTrustVerdict::ClockBehind},
      {"expired", Initial(), "", {}, kNow + 2 * 86400, Sig(0, 6, key), TTrustVerdict::Expired},
      {"one key's signature twice under threshold 2", TRootDocument::FromKeys(two, 2), "", {}, kNow, twice,
       TTrustVerdict::UnknownKey},
      {"another key", Initial(), "", {}, kNow, Sig(0, 6, other), TTrustVerdict::UnknownKey},
      {"a signature changed", Initial(), "", {}, kNow,
       [&] {
         TSignedManifest m = Sig(0, 6, key);
         // Flipping one bit of the signature gives BadSignature, not UnknownKey, because the key
         // is known.
         m.Signatures[0].Bytes[3] ^= 1;
         return m;
       }(),
       TTrustVerdict::BadSignature},
      {"the first form before any site is known", Initial(), "", {}, kNow, first, TTrustVerdict::Trusted},
      {"the first form once a site is known", Initial(), "", accepted, kNow, first, TTrustVerdict::WrongSite},
  };
  for (const auto& c : cases) {
    TTrustChain chain;
    chain.Begin(c.initial, c.pinned, c.state, c.now);
    EXPECT_EQ(Walk(chain, c.sig, {}), c.verdict) << c.what << ": " << chain.Reason();
    if (c.verdict == TTrustVerdict::ClockBehind) {
      // A clock refusal tells the user the local clock is at fault.
      EXPECT_NE(chain.Reason().find("this computer's clock"), std::string::npos) << chain.Reason();
    }
  }
}

TEST_F(Chain, AServerClockThatFindsTheSiteValidIsNamedInTheRefusal) {
  TTrustChain chain;
  // Three days ahead of kNow, past the one-day expiry.
  chain.Begin(Initial(), "", {}, kNow + 3 * 86400);  // three days ahead: the signature looks expired
  EXPECT_EQ(Walk(chain, Sig(0, 6, key), {}), TTrustVerdict::Expired);
  // ClockNote takes the server's time: here it agrees with kNow, so the note names the gap as
  // three days.
  EXPECT_NE(chain.ClockNote(kNow).find("clock is 3 days ahead"), std::string::npos) << chain.ClockNote(kNow);
  EXPECT_EQ(chain.ClockNote(0), "") << "no Date header, no note";
  EXPECT_EQ(chain.ClockNote(kNow + 3 * 86400), "") << "the server agrees: the signature has expired";
}

TEST(TrustState, ReadsStrictlyAndRoundTrips) {
  TTrustState s;
  s.RootVersion = 0;
  s.Site = "updates";
  s.Sequence = 42;
  s.Issued = 1797206000;
  s.Expires = 1797206400;
  std::string why;
  const auto read = TTrustState::Parse(s.Text(), why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(read->Text(), s.Text());
  // The first form has no root or site lines; its root version reads as 0.
  const auto old = TTrustState::Parse("nxupd-trust 1\nsequence 7\nexpires 1797206400\n", why);
  ASSERT_TRUE(old) << why;
  EXPECT_EQ(old->Sequence, 7u);
  EXPECT_EQ(old->RootVersion, 0u);
  for (const std::string& bad : {
           std::string("nxupd-trust 1\nsequence -1\nexpires 0\n"),
           std::string("nxupd-trust 1\nsequence 18446744073709551615\nexpires 0\n"),
           std::string("nxupd-trust 1\nsequence 7\nexpires 0\nmore\n"),
           std::string("nxupd-trust 2\nroot 1\nsite updates\nsequence 1\nissued 0\nexpires 0\n"),  // no root document
           std::string("nxupd-trust 2\nroot 0\nsite updates\nsequence 1\nissued 0\nexpires 0"),     // cut short
           std::string("nxupd-trust 2\nroot 0\nsite up dates\nsequence 1\nissued 0\nexpires 0\n"),
           std::string("nxupd-trust 2\nroot 0\nsite updates\nsequence 01\nissued 0\nexpires 0\n"),
           std::string(""),
       })
    EXPECT_FALSE(TTrustState::Parse(bad, why)) << bad;
}

#ifndef _WIN32
TEST(TrustState, AFileNotTheAgentsOwnIsRefusedNeverReset) {
  TempDir dir;
  const std::string path = dir.Folder() + "updtrust.dat";
  std::string why;
  // A missing file is the empty state, not an error.
  EXPECT_TRUE(ReadTrustState(path, why)) << "no file yet: the empty state";
  TTrustState s;
  s.Sequence = 9;
  // A service whose unit gives it a umask that lets its group write (0002)
  // still writes a state it can read back.
  const mode_t umaskWas = ::umask(002);
  const bool written = WriteTrustState(path, s);
  ::umask(umaskWas);
  ASSERT_TRUE(written);
  const auto own = ReadTrustState(path, why);
  ASSERT_TRUE(own) << why;
  EXPECT_EQ(own->Sequence, 9u);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_FALSE(ReadTrustState(path, why)) << "others may write it";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  std::filesystem::remove(path);
  // A dangling link is refused, not read as "no file yet", so the state cannot be reset through
  // it.
  std::filesystem::create_symlink(dir.Folder() + "elsewhere", path);
  EXPECT_FALSE(ReadTrustState(path, why)) << "a link to nowhere is not a missing file";
  std::filesystem::remove(path);
  // Were the reader to open the FIFO for reading, the test would hang; refusing it proves the file
  // type is checked first.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(ReadTrustState(path, why)) << "a FIFO is refused without blocking";
}
#endif

}  // namespace
}  // namespace nxr::engine
