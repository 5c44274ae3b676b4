#pragma once
// The proxy part of the settings file as the worker keeps it: the proxy the
// user configured and the system proxy. Copied into the HTTP downloader's own
// proxy record before every pass.
#include <cstdint>
#include <string>

namespace nxr::shell {

struct TProxySettings {
  bool UseProxy = false;
  std::string Server;
  std::int32_t Port = 0;
  std::string UserName;
  std::string Password;  // in the clear: kept in memory only, never logged or shown
  bool UseSysProxy = false;
  std::string SysServer;
  std::int32_t SysPort = 80;

  // All empty, flags off, proxy port 0, system proxy port 80.
  void Clear() { *this = TProxySettings{}; }
};

}  // namespace nxr::shell
