#pragma once
// The programs' log lines. Each goes to stderr, which systemd's journal
// keeps for a service and a terminal shows for a program started there.
// Beyond that:
// - A Windows service has no stderr that anyone reads: while a program runs
//   under the service control manager its lines also go to the Application
//   event log, under the service's name (LogToServiceLog).
// - A program of the user's desktop (the tray) has no console on Windows,
//   and on Linux its stderr ends in the desktop session's log. Its lines
//   also go to a place of the user's own (LogToUserLog):
//     Windows: the Application event log, under the program's name as the
//       source (Event Viewer, Windows Logs > Application; or
//       wevtutil qe Application /q:"*[System[Provider[@Name='NXUpdApp']]]" /f:text /rd:true /c:20).
//     Linux: $XDG_STATE_HOME/nxupd/tray.log, else ~/.local/state/nxupd/tray.log
//       (e.g. tail -f ~/.local/state/nxupd/tray.log), each line after its
//       local time (2026-12-14T21:00:05+01:00); past 1 MiB the file becomes
//       tray.log.1 (the older one is dropped) and a new one is begun.
// Event log entries are errors for lines that say "error:", warnings for
// lines that say "refused", information otherwise.
#include <string>

namespace nxr::platform {

// One line as printed, without its line end (UTF-8). Safe from any thread.
void WriteLogLine(const std::string& line);

// From now on the lines also go to the event log under this source (Windows;
// on Linux nothing changes). The service host calls it as its service starts.
void LogToServiceLog(const std::string& serviceName);

// From now on the lines also go to the user's own log (see above). The tray
// calls it once it is the instance of its logon session. Windows: the event
// log under programName. Linux: the folder is made when missing (mode 0700;
// an existing one must be the user's alone, see EnsurePrivateFolder), the
// file opened for appending without following a link (mode 0600; a link, a
// FIFO or anything else but a regular file of the user's own is refused
// without being opened for writing or blocking). When the folder or the
// file cannot be used the lines stay on stderr only, and one line there,
// after programName, says why. On Linux a later call starts over (the
// environment is read afresh); on Windows the first source stays.
void LogToUserLog(const std::string& programName);

}  // namespace nxr::platform
