#pragma once
// A thin wrapper of the service manager: connect to it, open one service.
// Handles are closed by the destructor when still open. Any thread, one
// object per thread.
#include <cstdint>
#include <string>

#include "platform/ServiceManager.h"

namespace nxr::app {

class TServiceManager {
 public:
  TServiceManager() = default;
  virtual ~TServiceManager();
  TServiceManager(const TServiceManager&) = delete;
  TServiceManager& operator=(const TServiceManager&) = delete;

  // Opens the manager (empty names: this machine, the active database) with
  // the access asked for and keeps the handle; true when it was opened.
  bool Connect(const std::string& machineName, const std::string& databaseName, std::uint32_t access);
  // Opens the named service through the kept manager handle and keeps its
  // handle; true when it was opened.
  virtual bool OpenService(const std::string& name, std::uint32_t access);

 protected:
  platform::ServiceHandle manager_ = 0;
  platform::ServiceHandle service_ = 0;
};

}  // namespace nxr::app
