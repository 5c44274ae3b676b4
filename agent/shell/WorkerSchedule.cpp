/*
 * Turns settings-file values into schedule inputs: cron texts from the task sections, an interval
 * length in milliseconds, and the day-parity check. Randomness comes only through the draw
 * function passed in, so each result depends on its arguments alone.
 */
#include "agent/shell/WorkerSchedule.h"

#include <algorithm>

#include "agent/engine/base/TextUtil.h"
#include "agent/shell/AgentSettings.h"
#include "platform/ProfileFile.h"

namespace nxr::shell {

std::vector<std::string> ReadTaskSchedules(const std::string& iniFile) {
  std::vector<std::string> out;
  // An empty or all-blank path gives no schedules, and the file is never read.
  if (engine::TrimBlanks(iniFile).empty()) return out;
  const auto sections = platform::ReadProfileSections(iniFile);
  auto sectionExists = [&](const std::string& name) {
    return std::any_of(sections.begin(), sections.end(),
                       [&](const std::string& s) { return engine::EqualsNoCase(s, name); });
  };
  for (const auto& key : platform::ReadProfileKeys(iniFile, "DownloadTasks")) {
    const std::string task = ReadSettingsString(iniFile, "DownloadTasks", key);
    if (task.empty() || !sectionExists(task)) continue;
    // Only the low 8 bits of TaskType count: 0 skips the task, 2 makes it weekly, and any other
    // value makes it daily.
    const std::int32_t type = ReadSettingsInt(iniFile, task, "TaskType", 0) & 0xFF;
    if (type == 0) continue;
    std::string weekDays;
    if (type == 2) {
      weekDays = ReadSettingsString(iniFile, task, "WeekDays");
      if (weekDays.empty()) continue;
    }
    const std::string hour = ReadSettingsString(iniFile, task, "Hour");
    const std::string min = ReadSettingsString(iniFile, task, "Min");
    if (hour.empty() || min.empty() || !engine::ParseInt32(hour) || !engine::ParseInt32(min)) continue;
    // Example: Hour=3 and Min=15 give "0 15 3", and a weekly task with WeekDays=1,4 gives "0 15 3
    // * * 1,4". The text is built from the strings as read, not from the parsed numbers.
    std::string text = "0 " + min + " " + hour;
    if (!weekDays.empty()) text += " * * " + weekDays;
    out.push_back(std::move(text));
  }
  return out;
}

TIntervalParts ClampIntervalParts(std::int32_t hours, std::int32_t minutes) {
  return {std::max(hours, 0), std::max(minutes, 0)};
}

std::int32_t IntervalMs(std::int32_t hours, std::int32_t minutes, const TRandomDraw& draw) {
  auto [h, m] = ClampIntervalParts(hours, minutes);
  if (h == 0 && m == 0) {
    h = draw(1, 4);
    // Drawing 4 hours forces 0 minutes, so the random interval stays between 1 h 00 min and 4 h 00
    // min.
    m = h == 4 ? 0 : draw(0, 59);
  }
  const std::int64_t ms = std::int64_t{h} * 3600000 + std::int64_t{m} * 60000;
  return static_cast<std::int32_t>(std::min<std::int64_t>(ms, kMaxIntervalMs));
}

bool ParityAllows(std::int32_t serialNumber, int dayOfMonth, const TRandomDraw& draw) {
  std::int32_t n = serialNumber;
  // Number 0 draws 1 or 2 at each call, so it matches either day parity.
  if (n == 0) n = draw(1, 2);
  const bool oddNumber = (n & 1) != 0;
  const bool oddDay = (dayOfMonth & 1) != 0;
  return oddNumber == oddDay;
}

}  // namespace nxr::shell
