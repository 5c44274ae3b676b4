// The agent core idle, and the lateness of interval timers, with the timer
// service waking only when a step can matter ("nextdue") or at every 10-ms
// step ("everystep", the naive loop). run.sh runs both in the same run.
//
//   shell_idle_bench idle POLICY SCHEDULE SECONDS DIR
//     the worker (with its real downloaders on an owner loop) and the timer
//     service with a schedule from a settings file: SCHEDULE "cron" (two
//     tasks) or "interval" (the interval timer); prints the CPU time of the
//     process and the wake-ups of the service and of the whole process.
//   shell_idle_bench lateness POLICY SECONDS
//     interval timers of several periods; prints the lateness of each firing
//     against its exact time: p50, p99, max in ms.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/shell/TClassUpdAppThread.h"
#include "agent/shell/TDownloaderPair.h"
#include "agent/shell/TimerMan.h"
#include "platform/OwnerLoop.h"

using namespace nxr;
using namespace nxr::shell;
using Clock = std::chrono::steady_clock;

namespace {

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long ContextSwitches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

TTimerManager::TWakePolicy Policy(const std::string& name) {
  return name == "everystep" ? TTimerManager::TWakePolicy::EveryStep : TTimerManager::TWakePolicy::NextDue;
}

int Idle(const std::string& policy, const std::string& schedule, int seconds, const std::string& dir) {
  ChooseTimerWakePolicy(Policy(policy));
  const std::string ini = dir + "/settings.ini";
  {
    std::ofstream s(ini, std::ios::trunc);
    if (schedule == "cron")
      s << "[DownloadTasks]\nd=Daily\nw=Weekly\n[Daily]\nTaskType=1\nHour=3\nMin=15\n"
           "[Weekly]\nTaskType=2\nWeekDays=1,4\nHour=14\nMin=05\n";
    else
      s << "[UpdateInterval]\nHour=2\nMin=0\n[SN]\nvalue=7\n";
  }
  {
    std::ofstream r(dir + "/registry.ini", std::ios::trunc);
    r << "[SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client]\nUpgradesFolder=" << dir << "/upgrades\nIniFile=" << ini
      << "\nUpdateServer=127.0.0.1:1\n";
  }
  ::setenv("NXR_REGISTRY_FILE", (dir + "/registry.ini").c_str(), 1);

  platform::OwnerLoop loop;
  auto worker = std::make_unique<TClassUpdAppThread>(0, "", dir + "/NXUpdApp", DownloadersOn(loop));
  // Let the worker build its schedule, then measure the quiet state only.
  loop.RunUntil([&] { return worker->Running() && worker->QueueDrained(); }, std::chrono::seconds(10));
  const auto info = worker->Schedule();
  const std::uint64_t wake0 = TimerManager().WakeUps();
  const long ctx0 = ContextSwitches();
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    loop.Stop();
  });
  loop.Run();
  stopper.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const double wakes = static_cast<double>(TimerManager().WakeUps() - wake0) / wall;
  const double ctx = static_cast<double>(ContextSwitches() - ctx0) / wall;
  std::printf("idle %s %s timers=%zu seconds=%.1f cpu_ms=%.2f cpu_pct=%.4f timer_wakeups_per_s=%.2f "
              "process_switches_per_s=%.2f time_critical=%d\n",
              policy.c_str(), schedule.c_str(), info.TimerCount, wall, cpu * 1000, cpu / wall * 100, wakes, ctx,
              TimerManager().TimeCritical() ? 1 : 0);
  EndWorker(worker);
  return 0;
}

int Lateness(const std::string& policy, int seconds) {
  TTimerManager manager(Policy(policy));
  struct Probe {
    std::int32_t period;
    std::int64_t baseMs = 0;
    std::int64_t k = 0;
  };
  std::vector<Probe> probes{{250}, {1000}, {1234}, {3700}, {10000}};
  std::mutex mutex;
  std::vector<double> late;  // ms
  std::vector<TIntervalTimer*> timers;
  for (auto& p : probes) {
    // The base is read before the timer is added, so a lateness is never understated.
    p.baseMs = TTimerManager::NowMs();
    auto notify = std::make_unique<TCallEventNotify>(
        [&, probe = &p](TTimer*, std::intptr_t, std::intptr_t) {
          const double now = std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
          std::lock_guard lock(mutex);
          ++probe->k;
          late.push_back(now - static_cast<double>(probe->baseMs + probe->k * probe->period));
        },
        0, 0);
    timers.push_back(manager.Add(std::make_unique<TIntervalTimer>(std::move(notify), p.period), true));
  }
  const std::uint64_t wake0 = manager.WakeUps();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wakes = static_cast<double>(manager.WakeUps() - wake0) / seconds;
  for (auto* t : timers) manager.Delete(t);
  std::lock_guard lock(mutex);
  std::sort(late.begin(), late.end());
  auto at = [&](double q) {
    if (late.empty()) return 0.0;
    return late[std::min(late.size() - 1, static_cast<std::size_t>(q * static_cast<double>(late.size())))];
  };
  std::printf("lateness %s firings=%zu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f timer_wakeups_per_s=%.2f "
              "time_critical=%d\n",
              policy.c_str(), late.size(), at(0.5), at(0.99), late.empty() ? 0.0 : late.back(), wakes,
              manager.TimeCritical() ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "idle") return Idle(a[1], a[2], std::stoi(a[3]), a[4]);
  if (a.size() == 3 && a[0] == "lateness") return Lateness(a[1], std::stoi(a[2]));
  std::fprintf(stderr,
               "usage: shell_idle_bench idle nextdue|everystep cron|interval SECONDS DIR\n"
               "       shell_idle_bench lateness nextdue|everystep SECONDS\n");
  return 2;
}
