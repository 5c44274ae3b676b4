// Which way a pass's requests go: the HTTP downloader through the agent's own
// proxy (tinyproxy with Basic authentication) or the system proxy, never
// through the environment's; the XML downloader through the environment's
// http_proxy (minus no_proxy), never through the agent's. nginx serves the
// updates; the proxies' logs and nginx's access log show the way.
//
// The proxies listen on 127.0.0.2, nginx on 127.0.0.1: wine's WinHTTP takes a
// proxy on the server's own host name for no proxy and sends it the request
// without the server's address. Under wine the Windows program's system
// proxy is the user's Internet settings, not the environment: there a case's
// http_proxy and no_proxy are set as those settings in the wine prefix's
// registry instead, and removed again after the case (a fresh prefix has none).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/NginxFixture.h"
#include "support/TinyproxyFixture.h"
#include "tests/integration/agent/AgentPass.h"

namespace nxr::test {
namespace {

// --proxy at the authenticating proxy: not given, or given with these credentials.
enum class Creds { Off, None, Right, Wrong };

struct ProxyCase {
  const char* name;
  const char* mode;
  Creds agentProxy;
  bool systemProxy;    // --system-proxy at the open proxy
  bool envProxy;       // http_proxy at the open proxy
  bool noProxy;        // no_proxy naming the server's host
  bool viaAgentProxy;  // requests reach the authenticating proxy
  bool viaOpenProxy;   // requests reach the open proxy
  int exit;
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name << " " << c.mode; }

constexpr const char* kProxyHost = "127.0.0.2";

// The Internet settings' record of the manual proxy (registry value
// DefaultConnectionSettings): version, counter, flags (direct | manual proxy),
// then the proxy, the bypass list and the automatic configuration address,
// each as a 32-bit length and its characters.
std::string ConnectionSettings(const std::string& proxy, const std::string& bypass) {
  std::string blob;
  auto dword = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto text = [&](const std::string& t) {
    dword(static_cast<std::uint32_t>(t.size()));
    blob += t;
  };
  dword(0x46);
  dword(1);
  dword(0x3);
  text(proxy);
  text(bypass);
  text("");
  blob.append(32, '\0');
  std::string hex;
  for (unsigned char c : blob) {
    hex += "0123456789abcdef"[c >> 4];
    hex += "0123456789abcdef"[c & 0xF];
  }
  return hex;
}

constexpr const char* kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

const ProxyCase kProxyCases[] = {
    {"agent_proxy", "http", Creds::Right, false, false, false, true, false, 0},
    {"agent_proxy_wrong_password", "http", Creds::Wrong, false, false, false, true, false, 5},
    {"agent_proxy_no_credentials", "http", Creds::None, false, false, false, true, false, 5},
    {"system_proxy", "http", Creds::Off, true, false, false, false, true, 0},
    {"agent_proxy_before_system_proxy", "http", Creds::Right, true, false, false, true, false, 0},
    {"environment_ignored", "http", Creds::Off, false, true, false, false, false, 0},
    {"agent_proxy_ignored", "xml", Creds::Right, true, false, false, false, false, 0},
    {"environment_followed", "xml", Creds::Off, false, true, false, false, true, 0},
    {"environment_no_proxy", "xml", Creds::Off, false, true, true, false, false, 0},
};

class ProxyTest : public AgentPass, public ::testing::WithParamInterface<ProxyCase> {
 protected:
  void TearDown() override {
    if (internetSettingsSet_)
      WineCommand({"reg", "delete", kInternetSettingsKey, "/v", "DefaultConnectionSettings", "/f"});
  }

  // Under wine: the user's manual proxy, bypassed for the hosts of `bypass`.
  bool SetInternetSettings(const std::string& proxy, const std::string& bypass) {
    internetSettingsSet_ = true;
    return WineCommand({"reg", "add", kInternetSettingsKey, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY",
                        "/d", ConnectionSettings(proxy, bypass), "/f"});
  }

 private:
  bool internetSettingsSet_ = false;
};

TEST_P(ProxyTest, RequestsTakeTheirWay) {
  const auto& c = GetParam();
  NginxFixture nginx(www);
  TinyproxyFixture authProxy({.user = "agent", .password = "s3cret", .host = kProxyHost});
  TinyproxyFixture openProxy({.host = kProxyHost});
  const auto& u = Tree(nginx.BaseUrl()).Publish({.id = 41, .size = 10000, .updver = 2, .partSize = 4096});

  auto args = Args(c.mode, nginx.BaseUrl());
  if (c.agentProxy != Creds::Off) {
    args.insert(args.end(), {"--proxy", authProxy.HostPort()});
    if (c.agentProxy != Creds::None) {
      dir.Write("password", c.agentProxy == Creds::Right ? "s3cret" : "wrong");
      args.insert(args.end(), {"--proxy-user", "agent", "--proxy-password-file", dir / "password"});
    }
  }
  if (c.systemProxy) args.insert(args.end(), {"--system-proxy", openProxy.HostPort()});
  std::map<std::string, std::string> env;
  if (c.envProxy && PassUnderWine()) {
    ASSERT_TRUE(SetInternetSettings(openProxy.HostPort(), c.noProxy ? "127.0.0.1" : ""));
  } else {
    if (c.envProxy) env["http_proxy"] = openProxy.Url();
    if (c.noProxy) env["no_proxy"] = "127.0.0.1";
  }

  auto r = Run(args, env);
  SCOPED_TRACE(Describe(r));
  EXPECT_EQ(r.exit, c.exit);
  // The proxy's password (right or wrong) appears in nothing the pass reports.
  for (const char* password : {"s3cret", "wrong"}) {
    EXPECT_EQ(r.output.find(password), std::string::npos) << password;
    EXPECT_EQ(r.errors.find(password), std::string::npos) << password;
  }
  EXPECT_EQ(authProxy.Requests(kManifestPath) > 0, c.viaAgentProxy) << authProxy.Log();
  EXPECT_EQ(openProxy.Requests(kManifestPath) > 0, c.viaOpenProxy) << openProxy.Log();
  if (c.viaAgentProxy || c.viaOpenProxy) {
    // Every document that reached nginx came through the proxy (a client may
    // ask once more after the proxy's challenge).
    const auto& proxy = c.viaAgentProxy ? authProxy : openProxy;
    EXPECT_GE(proxy.Requests(), static_cast<int>(nginx.AccessLog().size()) + (c.exit == 0 ? 0 : 1));
  }
  if (c.exit == 0) {
    EXPECT_EQ(r.messages, std::string(c.mode) == "http"
                              ? (Messages{"WM_UPD_STARTED", "WM_UPD_IDLE", "WM_UPD_READY"})
                              : (Messages{"WM_UPD_STARTED", "WM_UPD_READY", "WM_UPD_IDLE"}));
    ExpectInPlace(u);
    for (const auto& p : u.partPaths) EXPECT_EQ(nginx.Requests(p), 1) << p;
  } else {
    // Refused by the proxy: the server counts as unreachable, and the cause
    // names the proxy's answer and the proxy.
    EXPECT_EQ(r.messages, (Messages{"WM_UPD_STARTED", "WM_UPD_ERROR_ICON", "WM_UPD_NO_CONNECTION"}));
    EXPECT_TRUE(nginx.AccessLog().empty());
    ASSERT_TRUE(State());
    EXPECT_EQ(State()->state, 5);
    EXPECT_NE(r.outcome.find(": HTTP status 40"), std::string::npos) << r.outcome;
    EXPECT_NE(r.outcome.find("(through proxy " + authProxy.HostPort() + ")"), std::string::npos) << r.outcome;
    EXPECT_FALSE(Assembled(u));
  }
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyTest, ::testing::ValuesIn(kProxyCases),
                         [](const auto& info) { return std::string(info.param.name) + "_" + info.param.mode; });

}  // namespace
}  // namespace nxr::test
