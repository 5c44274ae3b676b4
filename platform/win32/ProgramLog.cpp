#include "platform/ProgramLog.h"

#include <cstdio>
#include <mutex>

#include "platform/win32/Win32.h"

namespace nxr::platform {
namespace {

std::mutex gMutex;
HANDLE gEventSource = nullptr;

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
  win32::ReportEventText(gEventSource,
                         line.find("error:") != std::string::npos ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE,
                         line);
}

void LogToServiceLog(const std::string& serviceName) {
  std::lock_guard lock(gMutex);
  if (gEventSource) return;
  gEventSource = ::RegisterEventSourceW(nullptr, win32::Widen(serviceName, CP_UTF8).c_str());
}

}  // namespace nxr::platform
