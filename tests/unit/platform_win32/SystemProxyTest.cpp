// The blocking GET with SystemProxy follows the user's Internet settings: the
// proxy set there, and its list of addresses that go direct.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "unit/platform/TestHttpServer.h"  // before windows.h: it brings winsock2.h

#include <windows.h>

namespace nxr::platform {
namespace {

const wchar_t kConnections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t kValue[] = L"DefaultConnectionSettings";

// The user's connection settings, as the system's settings dialog stores
// them: a header (version, change counter, flags), then the proxy, the
// bypass list and the configuration script's address, each with its length.
// Whatever was stored before comes back when the test ends.
class UserProxySettings {
 public:
  UserProxySettings() {
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                          &key_, nullptr) != ERROR_SUCCESS)
      key_ = nullptr;
    DWORD size = 0;
    if (key_ && ::RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size);
      ::RegQueryValueExW(key_, kValue, nullptr, nullptr, saved_->data(), &size);
    }
  }
  ~UserProxySettings() {
    if (!key_) return;
    if (saved_)
      ::RegSetValueExW(key_, kValue, 0, REG_BINARY, saved_->data(), static_cast<DWORD>(saved_->size()));
    else
      ::RegDeleteValueW(key_, kValue);
    ::RegCloseKey(key_);
  }
  bool Set(const std::string& proxy, const std::string& bypass) {
    std::vector<BYTE> blob;
    auto dword = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(v >> (8 * i)));
    };
    auto text = [&](const std::string& s) {
      dword(static_cast<std::uint32_t>(s.size()));
      blob.insert(blob.end(), s.begin(), s.end());
    };
    dword(0x46);
    dword(++counter_);
    dword(0x1 | 0x2);  // direct, and through the proxy for what the list does not exempt
    text(proxy);
    text(bypass);
    text("");
    for (int i = 0; i < 8; ++i) dword(0);
    return key_ && ::RegSetValueExW(key_, kValue, 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())) ==
                       ERROR_SUCCESS;
  }

 private:
  HKEY key_ = nullptr;
  std::optional<std::vector<BYTE>> saved_;
  std::uint32_t counter_ = 100;
};

TEST(Win32SystemProxy, BlockingGetGoesThroughTheUsersProxyAndItsExemptions) {
  test::TestHttpServer proxy;
  proxy.Set("/m.xml", 200, "<via-proxy/>");
  test::TestHttpServer direct;
  direct.Set("/m.xml", 200, "<direct/>");
  // Loopback stays exempt, for the other tests that may run meanwhile.
  UserProxySettings user;
  ASSERT_TRUE(user.Set("127.0.0.1:" + std::to_string(proxy.Port()), "*.direct.invalid;127.0.0.1;<local>"));

  HttpSettings s;
  s.SystemProxy = true;
  const HttpResponse viaProxy = HttpGet("http://update.example.invalid/m.xml", s);
  EXPECT_EQ(viaProxy.StatusCode, 200) << viaProxy.Error;
  EXPECT_EQ(viaProxy.Body, "<via-proxy/>");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_NE(proxy.Requests()[0].line.find("GET http://update.example.invalid"), std::string::npos)
      << proxy.Requests()[0].line;

  // An address on the exemption list goes direct.
  const HttpResponse exempt = HttpGet(direct.Url("/m.xml"), s);
  EXPECT_EQ(exempt.Body, "<direct/>") << exempt.Error;
  EXPECT_EQ(proxy.Requests().size(), 1u);

  // The explicit settings ignore the user's: no proxy at all.
  HttpSettings none;
  const HttpResponse notThroughProxy = HttpGet("http://update.example.invalid/m.xml", none);
  EXPECT_EQ(notThroughProxy.StatusCode, 0) << "the name does not resolve: no proxy was asked";
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

}  // namespace
}  // namespace nxr::platform
