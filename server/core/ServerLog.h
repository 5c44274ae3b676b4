#pragma once
// Start-up facts and configuration problems, one line each, to stderr (the
// journal under systemd). Never pass a secret.
#include <string>

namespace nxr::server {

void LogLine(const std::string& utf8Line);

}  // namespace nxr::server
