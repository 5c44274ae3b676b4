/*
 * Defines the process-wide cancel flag, progress record and wake event, and writes each log line
 * with a fixed prefix.
 */
#include "agent/engine/Common.h"

#include "platform/ProgramLog.h"

namespace nxr::engine {

std::atomic<bool> StopRequested{false};
TDownloadProgress DownloadProgress;
TManualResetEvent WakeEvent;

void LogLine(const std::string& text) { platform::WriteLogLine("NXUpdApp: " + text); }

}  // namespace nxr::engine
