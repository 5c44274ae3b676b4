#pragma once
// The rules by which the worker turns the settings file into timers and
// decides whether an interval tick runs a pass. Pure functions over their
// inputs: the random source and the date are handed in.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nxr::shell {

// A uniform draw of an integer from lo to hi, both included.
using TRandomDraw = std::function<int(int lo, int hi)>;

// One cron text a valid task of [DownloadTasks], in file order: "0 <Min>
// <Hour>" for a daily task, with " * * <WeekDays>" for a weekly one. A task
// whose TaskType has low 8 bits 0, a weekly task without WeekDays, a task
// without an Hour or Min that reads as an integer, or one whose section does
// not exist, is skipped.
std::vector<std::string> ReadTaskSchedules(const std::string& iniFile);

// The largest interval: 596 h 31 min, the last whole minute within signed
// 32-bit milliseconds.
inline constexpr std::int32_t kMaxIntervalMs = 596 * 3600000 + 31 * 60000;

// Hours and minutes as the interval uses them: a negative part counts as 0.
struct TIntervalParts {
  std::int32_t Hours;
  std::int32_t Minutes;
};
TIntervalParts ClampIntervalParts(std::int32_t hours, std::int32_t minutes);

// The interval rule: configured hours and minutes (clamped as above) when
// either is above 0, else a random 1 h 00 min to 4 h 00 min in whole minutes;
// the total is clamped to kMaxIntervalMs.
std::int32_t IntervalMs(std::int32_t hours, std::int32_t minutes, const TRandomDraw& draw);

// The parity rule of interval ticks: an odd installation number runs on odd
// days of the month, an even one on even days; number 0 draws 1 or 2 at each
// tick.
bool ParityAllows(std::int32_t serialNumber, int dayOfMonth, const TRandomDraw& draw);

}  // namespace nxr::shell
