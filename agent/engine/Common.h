#pragma once
// Process-wide state of the update agent, shared by the engine and the
// agent's shell: the cancel flag, the progress of the update in hand and the
// event that ends the engine's pauses; and the program's log line.
//
// The other helpers live by subject: the registry's settings and the
// manifest's address in RegistrySettings.h, the window messages in
// WindowMessages.h, size texts in base/SizeText.h, the small files a pass
// rewrites in store/StateFiles.h.
#include <atomic>
#include <string>

#include "agent/engine/base/TManualResetEvent.h"
#include "agent/engine/TDownloadProgress.h"

namespace nxr::engine {

// Cancel flag of a pass: set by the shell's threads, read by the engine
// before each step.
extern std::atomic<bool> StopRequested;
// Progress of the update in hand (see TDownloadProgress).
extern TDownloadProgress DownloadProgress;
// Ends the engine's pauses early; the shell sets it together with
// StopRequested. Exists for the whole life of the process.
extern TManualResetEvent WakeEvent;

// A line for the program's log (stderr: the journal, the console, the
// service's output), as "NXUpdApp: text".
void LogLine(const std::string& text);

}  // namespace nxr::engine
