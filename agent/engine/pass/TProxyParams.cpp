/*
 * Resets and copies the HTTP downloader's proxy settings. Assign ignores a null source and a copy
 * onto itself, so either call leaves every field as it was.
 */
#include "agent/engine/pass/TProxyParams.h"

namespace nxr::engine {

void TProxyParams::Clear() {
  UseProxy = false;
  Server.clear();
  Port = 0;
  Username.clear();
  Password.clear();
  UseSysProxy = false;
  SysServer.clear();
  SysPort = 80;
}

void TProxyParams::Assign(const TProxyParams* source) {
  if (source == nullptr || source == this) return;
  Port = source->Port;
  Server = source->Server;
  Username = source->Username;
  Password = source->Password;
  UseProxy = source->UseProxy;
  SysPort = source->SysPort;
  SysServer = source->SysServer;
  UseSysProxy = source->UseSysProxy;
}

}  // namespace nxr::engine
