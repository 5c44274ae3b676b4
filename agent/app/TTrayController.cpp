/*
 * Carries out the tray window's behaviour apart from drawing: agent messages and control-file
 * commands become calls on the TTrayView and steps on the update worker. Every step that touches
 * worker_ goes through onOwner_, which runs it on the worker's owning thread or, by default, at
 * once. The file watch reports through its poster, and ControlFileChanged answers by posting a
 * command that comes back through HandleAgentMessage. Begin runs before the messages, and
 * ClosingSteps ends the watch and the worker once, whichever caller gets there first.
 */
#include "agent/app/TTrayController.h"

#include <cstdio>

#include "agent/engine/RegistrySettings.h"
#include "agent/engine/store/StateFiles.h"
#include "agent/engine/Common.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/AgentSettings.h"
#include "platform/LogonUser.h"
#include "platform/ProgramLaunch.h"
#include "platform/ProgramLog.h"
#include "platform/Text.h"

namespace nxr::app {

using namespace engine;

// A zero value adds no suffix: TrayLog("closing") writes "NXUpdApp: closing", while
// TrayLog("message", 0x401) writes "NXUpdApp: message 0x401".
void TrayLog(const std::string& what, unsigned value) {
  std::string line = "NXUpdApp: " + what;
  if (value) {
    char hex[16];
    std::snprintf(hex, sizeof hex, " 0x%x", value);
    line += hex;
  }
  platform::WriteLogLine(line);
}

// watch_ is the last member, so it is built after the members its callback uses and is destroyed
// before them.
TTrayController::TTrayController(TTrayView& view, platform::FileWatch::Poster poster, WorkerMaker makeWorker,
                                 OnOwner onOwner)
    : view_(view),
      makeWorker_(std::move(makeWorker)),
      onOwner_(onOwner ? std::move(onOwner) : [](const std::function<void()>& fn) { fn(); }),
      watch_(std::move(poster), [this] { ControlFileChanged(); }) {}

TTrayController::~TTrayController() { ClosingSteps(); }

void TTrayController::Begin() {
  closeAllowed_ = false;
  StopRequested = false;
  EnsureWorker();
  clientProgramPath_ = shell::ClientProgramPath();
  userAction_ = false;
  const std::string controlFile = GetControlFilePath();
  EnsureFileExists(controlFile);
  watch_.Start(controlFile);
  TrayLog("window ready, control file \"" + platform::Utf8FromNative(controlFile) + "\", client program \"" +
          platform::Utf8FromNative(clientProgramPath_) + "\"");
}

bool TTrayController::HandleAgentMessage(std::uint32_t message, std::intptr_t lParam) {
  const TMessageRule* rule = FindMessageRule(message);
  if (!rule) return false;
  if (message != WM_UPD_PROGRESS) TrayLog("message", message);
  switch (rule->Effect) {
    case TTrayEffect::Busy:
      view_.ShowBusy();
      view_.SetTrayIcon(0);
      break;
    case TTrayEffect::Idle:
      view_.ShowIdle(rule->IdleText);
      StopRequested = false;
      break;
    case TTrayEffect::Exit: ExitClick(); break;
    case TTrayEffect::Hide: view_.HideWindow(); break;
    case TTrayEffect::Command: OnCommand(lParam); break;
    case TTrayEffect::Progress: view_.ShowProgress(ProgressView(DownloadProgress.Load())); break;
    case TTrayEffect::ErrorIcon: view_.SetTrayIcon(1); break;
    case TTrayEffect::Ready:
      // userAction_ is consumed here. After a start, a stop or a command, the next ready message
      // shows no balloon and clears the flag.
      if (BalloonDue(userAction_, UpgServiceInstalled)) view_.ShowBalloon();
      break;
  }
  return true;
}

void TTrayController::OnCommand(std::intptr_t command) {
  userAction_ = true;
  switch (CommandStep(command)) {
    case TCommandStep::Reload:
      onOwner_([this] {
        if (worker_ && worker_->Running())
          worker_->Post(UPD_CMD_RELOAD, 0);
        else
          shell::EnsureWorker(worker_, makeWorker_);
      });
      break;
    case TCommandStep::Exit: ExitClick(); break;
    case TCommandStep::Stop: StopClick(); break;
    case TCommandStep::Start: StartClick(); break;
    case TCommandStep::None: break;
  }
}

void TTrayController::StartClick() {
  StopRequested = false;
  userAction_ = true;
  onOwner_([this] {
    if (!worker_ || !worker_->Running()) shell::EnsureWorker(worker_, makeWorker_);
    if (worker_) worker_->Post(UPD_CMD_START, 1);
  });
}

void TTrayController::StopClick() {
  StopRequested = true;
  userAction_ = true;
  // The shared stop flag and wake event are set here at once, outside the owner step that posts
  // the stop.
  WakeEvent.Set();
  onOwner_([this] {
    if (worker_) worker_->Post(UPD_CMD_STOP, 0);
  });
}

void TTrayController::ExitClick() {
  closeAllowed_ = true;
  view_.CloseWindow();
}

void TTrayController::BalloonClick() {
  if (clientProgramPath_.empty()) return;
  TrayLog(platform::LaunchProgram(clientProgramPath_) ? "client program started"
                                                      : "client program could not be started");
}

void TTrayController::EnsureWorker() {
  onOwner_([this] { shell::EnsureWorker(worker_, makeWorker_); });
}

void TTrayController::ControlFileChanged() {
  if (const auto command = ControlFileCommand(watch_.Path(), platform::LogonUserName()))
    view_.PostCommand(*command);
  else
    TrayLog("control file changed: no command for this session");
}

void TTrayController::ClosingSteps() {
  // This guard exists because there are several callers: the window's close, the window's
  // destructor and this destructor.
  if (closedDown_) return;
  closedDown_ = true;
  watch_.Stop();
  StopRequested = true;
  WakeEvent.Set();
  onOwner_([this] { shell::EndWorker(worker_); });
}

}  // namespace nxr::app
