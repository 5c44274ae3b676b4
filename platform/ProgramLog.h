#pragma once
// The programs' log lines. Each goes to stderr, which systemd's journal
// keeps. A Windows service has no stderr that anyone reads: while a program
// runs under the service control manager its lines also go to the
// Application event log, under the service's name.
#include <string>

namespace nxr::platform {

// One line as printed, without its line end (UTF-8). Safe from any thread.
void WriteLogLine(const std::string& line);

// From now on the lines also go to the event log under this source (Windows;
// on Linux nothing changes). The service host calls it as its service starts.
void LogToServiceLog(const std::string& serviceName);

}  // namespace nxr::platform
