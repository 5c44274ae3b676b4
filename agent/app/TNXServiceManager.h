#pragma once
// The service manager wrapper the agent uses: remembers whether a service was
// opened and closes everything when it goes. ServiceExists is the light test
// any user can make.
#include <string>

#include "agent/app/TServiceManager.h"

namespace nxr::app {

class TNXServiceManager : public TServiceManager {
 public:
  ~TNXServiceManager() override;

  bool OpenService(const std::string& name, std::uint32_t access) override;
  // Closes the opened service; false when none was opened or closing failed.
  bool CloseService();

  bool ServiceOpened = false;
};

// True when the named service is installed: manager opened with
// SC_MANAGER_QUERY_LOCK_STATUS, service with SERVICE_QUERY_STATUS. False also
// when the manager refuses the connection.
bool ServiceExists(const std::string& name);

}  // namespace nxr::app
