/*
 * Forwards each server log line unchanged to the platform's program log.
 */
#include "ServerLog.h"

#include "platform/ProgramLog.h"

namespace nxr::server {

void LogLine(const std::string& utf8Line) { platform::WriteLogLine(utf8Line); }

}  // namespace nxr::server
