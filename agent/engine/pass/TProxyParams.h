#pragma once
// The proxy settings of the HTTP downloader: the configured proxy (with its
// credentials) and the system proxy. The worker fills its own copy from the
// settings file and assigns it to the downloader before each pass; the
// downloader owns its copy. A plain value: no threads, no resources.
//
// The password is held only in memory, for the proxy's Basic authentication;
// it is never written anywhere or shown.
#include <cstdint>
#include <string>

namespace nxr::engine {

class TProxyParams {
 public:
  TProxyParams() { Clear(); }

  // No proxy: both flags off, hosts and credentials empty, Port 0, SysPort 80.
  void Clear();
  // Copies all eight fields; a missing source changes nothing.
  void Assign(const TProxyParams* source);

  std::int32_t Port = 0;  // of the configured proxy
  std::string Server;     // host of the configured proxy
  std::string Username;
  std::string Password;
  bool UseProxy = false;
  std::int32_t SysPort = 80;  // of the system proxy
  std::string SysServer;
  bool UseSysProxy = false;
};

}  // namespace nxr::engine
