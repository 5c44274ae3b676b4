#pragma once
// What the tray window decides, apart from how a toolkit draws it: the window
// message table (which message puts the window into which state), the texts
// it shows, the progress panel's texts and bar, the balloon rule and the
// control-file check. Both tray windows (Qt on Linux, Win32 on Windows) hold
// no rule of their own beyond painting what this file tells them.
//
// Texts are UTF-8; every function may be called from any thread and keeps no
// state but what its caller hands in.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/engine/TDownloadProgress.h"

namespace nxr::app {

inline constexpr const char* kUpdAppBlockName = "CRVNA_VER1_UPD_APP";
inline constexpr const char* kUpgServiceName = "LexoraUpgSvc";

// The window's texts.
namespace traytext {
inline constexpr const char* kAppTitle = "ИСС КОРВИНА - Загрузка обновлений";
inline constexpr const char* kCaption = "Загрузка обновлений ИСС КОРВИНА";
inline constexpr const char* kHint = "ИСС КОРВИНА - загрузка обновлений";
inline constexpr const char* kGroup = "Текущее состояние";
inline constexpr const char* kStart = "Старт";
inline constexpr const char* kStop = "Стоп";
inline constexpr const char* kExit = "Завершить работу";
inline constexpr const char* kOpen = "Открыть";
inline constexpr const char* kIdle = "Приложение в режиме обслуживания";
inline constexpr const char* kBusy = "Идет загрузка обновлений";
inline constexpr const char* kBalloonTitle = "ИСС КОРВИНА";
inline constexpr const char* kBalloonText = "Новые обновления готовы к установке";
}  // namespace traytext

inline constexpr unsigned kBalloonTimeoutMs = 20000;

// What a message does to the window.
enum class TTrayEffect {
  Busy,       // buttons to busy, status "Идет загрузка обновлений", tray icon 0
  Idle,       // SetIdleState with the rule's text
  Exit,       // as "Завершить работу"
  Hide,       // hide into the tray
  Command,    // a control-file command, lParam = command (see CommandStep)
  Progress,   // show the progress panel (see ProgressView)
  ErrorIcon,  // tray icon 1
  Ready,      // the balloon, if BalloonDue says so
};

struct TMessageRule {
  std::uint32_t Message;
  TTrayEffect Effect;
  const char* IdleText;  // for Idle only
};

// The rule of one of the agent's window messages; null for any other message.
const TMessageRule* FindMessageRule(std::uint32_t message);

// What a control-file command (WM_UPD_COMMAND's lParam) makes the window do,
// after it has set UserAction.
enum class TCommandStep { None, Reload, Exit, Stop, Start };
TCommandStep CommandStep(std::intptr_t command);

// The progress panel for a progress record.
struct TProgressView {
  std::string StatusText;  // "Загрузка обновления № " and the number
  std::string DetailText;  // "Загружено <done> из <total>"
  // The bar's range and position. Bars count in signed 32 bits, so counts
  // of updates beyond 2 GiB are scaled down by a power of two; position never
  // exceeds the range, negative counts show as 0.
  std::int32_t BarMax = 0;
  std::int32_t BarPos = 0;
};
TProgressView ProgressView(const engine::TDownloadProgressRecord& progress);

// WM_UPD_READY: true when the balloon is to be shown. A set userAction is
// consumed (cleared) and shows nothing; otherwise nothing is shown when the
// upgrade service is installed.
bool BalloonDue(bool& userAction, const std::function<bool()>& upgServiceExists);
// Whether the upgrade service "LexoraUpgSvc" is installed (the service manager's answer).
bool UpgServiceInstalled();

// The control file has changed: the command to post to the window as
// WM_UPD_COMMAND, or nullopt. Blank paths, missing or unreadable files, what
// shell::ReadControlFile refuses (no regular file, too long: it returns at
// once for those), a foreign magic and unknown commands give nullopt; 252, 254 and 255 count only
// with this logon's user name, 253 with any.
std::optional<std::int32_t> ControlFileCommand(const std::string& path, const std::string& logonUserName);

}  // namespace nxr::app
