// Passes over https against nginx with certificates of a test CA that the
// test makes with openssl: a certificate the agent can check is used, and
// one it cannot (an unknown CA, another host name, an expired one) ends the
// pass with its own outcome, never with a fetch over plain http. A signed
// site over https passes nxupd-publish verify and both downloaders.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/NginxFixture.h"
#include "tests/integration/agent/AgentPass.h"

namespace nxr::test {
namespace {

// A test CA and two server certificates for "localhost" signed by it: one
// valid for a month, one that expired in 2020.
class TestCa {
 public:
  TestCa() {
    const std::string script = R"(set -e
cd "$0"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 -subj "/CN=nxr test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 30 -extfile ext.cnf
mkdir db && : > db/index.txt && echo 01 > db/serial
cat > ca.cnf <<EOF
[ca]
default_ca = test
[test]
database = db/index.txt
serial = db/serial
new_certs_dir = db
certificate = ca.crt
private_key = ca.key
default_md = sha256
policy = any
x509_extensions = ext
[any]
commonName = supplied
[ext]
subjectAltName = DNS:localhost
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
EOF
openssl ca -batch -config ca.cnf -in server.csr -out expired.crt -notext \
  -startdate 20200101000000Z -enddate 20200201000000Z
openssl x509 -in ca.crt -outform der -out ca.der
)";
    Process p("/bin/sh", {"-c", script, dir_.Path()}, {}, dir_ / "openssl.log");
    if (p.Wait(std::chrono::milliseconds(60000)) != 0)
      throw std::runtime_error("openssl could not make the test CA: " + ReadFileText(dir_ / "openssl.log"));
  }
  std::string File(const char* name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

const TestCa& TheCa() {
  static const TestCa ca;
  return ca;
}

// The passes of this file. Under wine WinHTTP trusts the Windows store
// alone: the test CA goes into the prefix's root store, through the tool
// NXR_WINE_ADD_ROOT_CERT names (tests/wine/agent-faults.sh sets it), once per
// run; WineTrustsTheTestCa is false when there is no such tool.
class HttpsPass : public AgentPass {
 protected:
  bool WineTrustsTheTestCa() {
    if (wineCa_ == 0) {
      const char* tool = std::getenv("NXR_WINE_ADD_ROOT_CERT");
      wineCa_ = tool && *tool && WineCommand({tool, WinePath(TheCa().File("ca.der"))}) ? 1 : 2;
    }
    return wineCa_ == 1;
  }
  // Whether an earlier case of this run put the test CA into the store.
  static bool TestCaInWineStore() { return wineCa_ == 1; }

 private:
  static inline int wineCa_ = 0;  // 0 not tried, 1 in the store, 2 no tool
};

struct HttpsCase {
  const char* name;
  const char* certificate;  // "server.crt" or "expired.crt"
  const char* host;         // the certificate names "localhost"
  bool caGiven;             // --ca-file with the test CA
  int state;
};

// The unknown CA first: under wine it must run before the CA is trusted.
const HttpsCase kHttpsCases[] = {
    {"unknown_CA", "server.crt", "localhost", false, 13},
    {"checked", "server.crt", "localhost", true, 2},
    {"other_host_name", "server.crt", "127.0.0.1", true, 13},
    {"expired", "expired.crt", "localhost", true, 13},
};

// The pass's arguments with a pause unit of a second: the first https request
// of a Windows program under wine loads its TLS library first, which can
// take longer than the HTTP downloader's manifest watchdog (3 units) at the
// short units the other passes use.
std::vector<std::string> HttpsArgs(std::vector<std::string> args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--pause-ms") args[i + 1] = "1000";
  return args;
}

class HttpsTest : public HttpsPass, public ::testing::WithParamInterface<std::tuple<HttpsCase, const char*>> {};

TEST_P(HttpsTest, ACertificateThatCannotBeCheckedEndsThePassWithItsOwnOutcome) {
  const auto& [c, mode] = GetParam();
  // Under wine the test CA is trusted through the Windows store, not --ca-file;
  // the unknown-CA case needs it out of that store, which it is only before.
  if (PassUnderWine()) {
    if (!c.caGiven && TestCaInWineStore()) GTEST_SKIP() << "the test CA is in the prefix's root store already";
    if (c.caGiven && !WineTrustsTheTestCa())
      GTEST_SKIP() << "WinHTTP trusts the system's store alone, and the test CA cannot be put there";
  }
  NginxFixture nginx(www, {.tlsCertificate = TheCa().File(c.certificate), .tlsKey = TheCa().File("server.key")});
  auto& tree = Tree(nginx.Url(c.host));
  const auto& u = tree.Publish({.id = 11, .size = 10000, .partSize = 4096});
  auto args = HttpsArgs(Args(mode, nginx.Url(c.host)));
  if (c.caGiven) args.insert(args.end(), {"--ca-file", TheCa().File("ca.crt")});
  const auto r = Run(args);
  EXPECT_NE(r.outcome.find("(state " + std::to_string(c.state) + ")"), std::string::npos) << Describe(r);
  EXPECT_EQ(Assembled(u), c.state == 2);
  if (c.state != 2) {
    EXPECT_EQ(r.exit, 7) << Describe(r);
    EXPECT_NE(r.errors.find("certificate was refused"), std::string::npos) << r.errors;
    // Nothing went over plain http instead: nginx answered no request.
    for (const auto& e : nginx.AccessLog()) EXPECT_NE(e.status, 200) << e.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, HttpsTest,
                         ::testing::Combine(::testing::ValuesIn(kHttpsCases), ::testing::Values("xml", "http", "auto")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

class SignedHttpsTest : public HttpsPass, public ::testing::WithParamInterface<const char*> {};

// The publisher's own tools end to end: keygen, publications signed with
// the key, verify on the folder, and a pass over https that checks it all.
TEST_P(SignedHttpsTest, ASignedSitePassesVerifyAndAPass) {
  if (PassUnderWine() && !WineTrustsTheTestCa())
    GTEST_SKIP() << "WinHTTP trusts the system's store alone, and the test CA cannot be put there";
  const std::string key = dir / "site.key";
  const std::string pub = dir / "site.pub";
  {
    Process keygen("/bin/sh", {"-c", "exec \"$0\" keygen --unencrypted --out \"$1\" > \"$2\"", NXUPD_PUBLISH_EXE, key, pub}, {},
                   dir / "keygen.log");
    ASSERT_EQ(keygen.Wait(std::chrono::milliseconds(60000)), 0) << keygen.Log();
  }
  NginxFixture nginx(www, {.tlsCertificate = TheCa().File("server.crt"), .tlsKey = TheCa().File("server.key")});
  auto& tree = Tree(nginx.Url("localhost"));
  tree.SignWith(key);
  const auto& a = tree.Publish({.id = 11, .size = 10000, .partSize = 4096});
  const auto& b = tree.Publish({.id = 12, .size = 5000, .updver = 1, .partSize = 3000});
  {
    Process verify(NXUPD_PUBLISH_EXE, {"verify", "--key", pub, "--site", www}, {}, dir / "verify.log");
    ASSERT_EQ(verify.Wait(std::chrono::milliseconds(60000)), 0) << verify.Log();
    EXPECT_NE(ReadFileText(dir / "verify.log").find("sequence 2"), std::string::npos) << verify.Log();
  }
  auto args = HttpsArgs(Args(GetParam(), nginx.Url("localhost")));
  args.insert(args.end(), {"--ca-file", TheCa().File("ca.crt"), "--key", pub, "--trust-state", dir / "trust.dat"});
  const auto r = Run(args);
  ASSERT_EQ(r.exit, 0) << Describe(r);
  ExpectInPlace(a);
  ExpectInPlace(b);
  EXPECT_NE(ReadFileText(dir / "trust.dat").find("sequence 2"), std::string::npos);
  EXPECT_EQ(nginx.Requests(std::string(kManifestPath) + ".sig"), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, SignedHttpsTest, ::testing::Values("xml", "http"));

}  // namespace
}  // namespace nxr::test
