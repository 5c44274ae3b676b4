#!/usr/bin/env bash
# Idle cost and firing lateness of the agent's timer service, against the naive
# loop that wakes at every 10-ms step, measured in the same run:
#   idle:     the worker with its downloaders and a real schedule (two cron
#             tasks; an interval), quiet for --idle seconds: CPU time of the
#             process (% of one core) and wake-ups per second;
#   lateness: interval timers of 250 ms to 10 s for --lateness seconds:
#             p50, p99 and max lateness of each firing against its exact time.
# Goals: idle <= 0.1 % of a core and <= 2 wake-ups/s; p99 lateness <= 10 ms.
#
# usage: bench/shell/run.sh [--build DIR] [--idle SECONDS] [--lateness SECONDS]
#   --build     a Release build folder (default build/release; configured and built when needed)
#   --idle      seconds of each idle run (default 60)
#   --lateness  seconds of each lateness run (default 180)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/release"
idle=60
lateness=180
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --idle) idle="$2"; shift 2 ;;
    --lateness) lateness="$2"; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target shell_idle_bench >/dev/null
bench="$build/bench/shell/shell_idle_bench"
work="$(mktemp -d "${TMPDIR:-/tmp}/nxr-shell-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
echo "$(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg); idle ${idle}s, lateness ${lateness}s per run"

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 == 0) print "inf"; else printf "%.1f", b / a }'; }

printf '%-9s %-10s %10s %10s %12s %12s %6s\n' schedule policy "cpu %" "cpu ms" "timer wk/s" "proc sw/s" "rt"
for schedule in cron interval; do
  declare -A cpu=() wk=()
  for policy in nextdue everystep; do
    mkdir -p "$work/$schedule-$policy/upgrades"
    line=$("$bench" idle "$policy" "$schedule" "$idle" "$work/$schedule-$policy")
    cpu[$policy]=$(field cpu_pct "$line"); wk[$policy]=$(field timer_wakeups_per_s "$line")
    printf '%-9s %-10s %10s %10s %12s %12s %6s\n' "$schedule" "$policy" "${cpu[$policy]}" \
      "$(field cpu_ms "$line")" "${wk[$policy]}" "$(field process_switches_per_s "$line")" "$(field time_critical "$line")"
  done
  echo "  $schedule: naive/ours CPU x$(ratio "${cpu[nextdue]}" "${cpu[everystep]}"), wake-ups x$(ratio "${wk[nextdue]}" "${wk[everystep]}")"
  unset cpu wk
done

printf '%-10s %8s %9s %9s %9s %12s\n' policy firings "p50 ms" "p99 ms" "max ms" "timer wk/s"
for policy in nextdue everystep; do
  line=$("$bench" lateness "$policy" "$lateness")
  printf '%-10s %8s %9s %9s %9s %12s\n' "$policy" "$(field firings "$line")" "$(field p50_ms "$line")" \
    "$(field p99_ms "$line")" "$(field max_ms "$line")" "$(field timer_wakeups_per_s "$line")"
done
echo "nextdue: the service as built; everystep: the naive 10-ms loop; rt 1: time-critical priority granted"
