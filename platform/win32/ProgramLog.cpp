#include "platform/ProgramLog.h"

#include <cstdio>
#include <mutex>

#include "platform/win32/Win32.h"

namespace nxr::platform {
namespace {

std::mutex gMutex;
HANDLE gEventSource = nullptr;

// Errors for lines that say so, warnings for refusals, information else.
WORD EntryType(const std::string& line) {
  if (line.find("error:") != std::string::npos) return EVENTLOG_ERROR_TYPE;
  if (line.find("refused") != std::string::npos) return EVENTLOG_WARNING_TYPE;
  return EVENTLOG_INFORMATION_TYPE;
}

// The first source named stays: a process logs under one name.
void LogToEventLog(const std::string& source) {
  std::lock_guard lock(gMutex);
  if (gEventSource) return;
  gEventSource = ::RegisterEventSourceW(nullptr, win32::Widen(source, CP_UTF8).c_str());
}

}  // namespace

namespace win32 {
void ReportEventText(HANDLE log, WORD type, const std::string& utf8Text) {
  const std::wstring wide = Widen(utf8Text, CP_UTF8);
  const wchar_t* strings[] = {wide.c_str()};
  ::ReportEventW(log, type, 0, 0, nullptr, 1, 0, strings, nullptr);
}
}  // namespace win32

void WriteLogLine(const std::string& line) {
  std::lock_guard lock(gMutex);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  if (!gEventSource) return;
  win32::ReportEventText(gEventSource, EntryType(line), line);
}

void LogToServiceLog(const std::string& serviceName) { LogToEventLog(serviceName); }

// The source is not registered under the event log's key: the entries carry
// the line as their one string (the viewer says it has no description for
// event 0 and shows the line after that), as the services' entries do.
void LogToUserLog(const std::string& programName) { LogToEventLog(programName); }

}  // namespace nxr::platform
