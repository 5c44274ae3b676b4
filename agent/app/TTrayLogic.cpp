/*
 * Holds the tray's pure decisions: a linear lookup in a fixed message table, the mapping of
 * command codes to steps, the progress panel's texts and scaled bar, the balloon rule and the
 * control-file check. None of them keeps state. Each works only on its arguments and the table.
 */
#include "agent/app/TTrayLogic.h"

#include <limits>

#include "agent/app/TNXServiceManager.h"
#include "agent/engine/base/SizeText.h"
#include "agent/engine/base/TextUtil.h"
#include "agent/engine/WindowMessages.h"
#include "agent/shell/ControlFile.h"

namespace nxr::app {

using namespace engine;

namespace {

// Each message appears once, and FindMessageRule returns the first match, so a repeated entry
// would never be reached. IdleText is set only for Idle rules.
constexpr TMessageRule kMessageRules[] = {
    {WM_UPD_STARTED, TTrayEffect::Busy, nullptr},
    {WM_UPD_IDLE, TTrayEffect::Idle, traytext::kIdle},
    {WM_UPD_EXIT, TTrayEffect::Exit, nullptr},
    {WM_UPD_HIDE, TTrayEffect::Hide, nullptr},
    {WM_UPD_COMMAND, TTrayEffect::Command, nullptr},
    {WM_UPD_PROGRESS, TTrayEffect::Progress, nullptr},
    {WM_UPD_ERROR_ICON, TTrayEffect::ErrorIcon, nullptr},
    {WM_UPD_NO_REGISTRY, TTrayEffect::Idle, "Отсутствуют необходимые для работы ключи реестра"},
    {WM_UPD_FAILED, TTrayEffect::Idle, "При загрузке обновлений произошла ошибка"},
    {WM_UPD_ALL_LOADED, TTrayEffect::Idle, "Все доступные обновления загружены"},
    {WM_UPD_CANCELLED, TTrayEffect::Idle, "Загрузка обновлений отменена"},
    {WM_UPD_NO_CONNECTION, TTrayEffect::Idle, "Невозможно подключиться к Интернет"},
    {WM_UPD_READY, TTrayEffect::Ready, nullptr},
    {WM_UPD_INCOMPLETE, TTrayEffect::Idle, "Не все обновления были загружены"},
};

}  // namespace

const TMessageRule* FindMessageRule(std::uint32_t message) {
  for (const TMessageRule& r : kMessageRules)
    if (r.Message == message) return &r;
  return nullptr;
}

TCommandStep CommandStep(std::intptr_t command) {
  switch (command) {
    case UPD_CMD_RELOAD: return TCommandStep::Reload;
    case UPD_CMD_EXIT: return TCommandStep::Exit;
    case UPD_CMD_STOP: return TCommandStep::Stop;
    case UPD_CMD_START: return TCommandStep::Start;
    default: return TCommandStep::None;
  }
}

TProgressView ProgressView(const TDownloadProgressRecord& p) {
  TProgressView v;
  v.StatusText = "Загрузка обновления № " + std::to_string(p.UpdateId);
  v.DetailText = "Загружено " + FormatSizeText(p.DoneBytes) + " из " + FormatSizeText(p.TotalBytes);
  const std::int64_t total = p.TotalBytes < 0 ? 0 : p.TotalBytes;
  const std::int64_t done = p.DoneBytes < 0 ? 0 : (p.DoneBytes > total ? total : p.DoneBytes);
  // Both values use the smallest shift that brings total within int32. A total of 5,000,000,000
  // needs shift 2 and gives BarMax 1,250,000,000, and a done of 3,000,000,000 then gives BarPos
  // 750,000,000.
  int shift = 0;
  while ((total >> shift) > std::numeric_limits<std::int32_t>::max()) ++shift;
  v.BarMax = static_cast<std::int32_t>(total >> shift);
  v.BarPos = static_cast<std::int32_t>(done >> shift);
  return v;
}

bool BalloonDue(bool& userAction, const std::function<bool()>& upgServiceExists) {
  if (userAction) {
    userAction = false;
    return false;
  }
  // With no query function the service counts as absent, and the balloon is due.
  return !(upgServiceExists && upgServiceExists());
}

bool UpgServiceInstalled() { return ServiceExists(kUpgServiceName); }

std::optional<std::int32_t> ControlFileCommand(const std::string& path, const std::string& logonUserName) {
  try {
    // The trimmed path is the one that gets read, so surrounding blanks in the watch's path do no
    // harm.
    const std::string trimmed{TrimBlanks(path)};
    if (trimmed.empty()) return std::nullopt;
    const auto command = shell::ReadControlFile(trimmed);
    if (!command) return std::nullopt;
    switch (command->Command) {
      case UPD_CMD_RELOAD:
      case UPD_CMD_STOP:
      case UPD_CMD_START:
        // The comparison is exact, byte for byte, against the logon name passed in.
        if (command->UserName == logonUserName) return command->Command;
        return std::nullopt;
      case UPD_CMD_EXIT: return UPD_CMD_EXIT;
      default: return std::nullopt;
    }
  } catch (...) {
    // A control file that cannot be read drops its command.
    return std::nullopt;
  }
}

}  // namespace nxr::app
