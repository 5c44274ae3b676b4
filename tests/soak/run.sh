#!/usr/bin/env bash
# Soak run: a real server in a temporary installation on a free loopback port,
# under mixed load for a given time, then a check of what it left behind.
#
#   tests/soak/run.sh [MINUTES] [--server SvcLexora|AppLexora] [--valid N] [--slow N] [--malformed N]
#
#   MINUTES      length of the load (default 30; decimals allowed, e.g. 0.5)
#   --server     which server program runs (default SvcLexora)
#   --valid/--slow/--malformed   clients of each kind (default 64, 16, 16)
#
# Load (tests/soak/SoakLoad.cpp): valid clients exchange commands 139, 128,
# 146 and 130 (1 MiB files), 144 and 145 one after the other; slow clients
# send a byte every few seconds or read a 1 MiB reply a piece a second;
# malformed clients send broken frames and heads.
#
# Reports exchanges served, replies lost, wrong replies, the server's resident
# memory after warm-up and at the end of the load, and its open descriptors
# before the load and after it. Exits non-zero when a goal is missed:
#   - no reply lost: every valid request sent completely got its full reply;
#   - no wrong reply;
#   - resident memory at the end at most 10% above the figure after warm-up
#     (each figure is the largest of the samples taken in the first and the
#     last tenth of the load, after a warm-up tenth);
#   - descriptors after the load back to their number before it;
#   - the server still running and answering server information with state 89.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
minutes=30
server=SvcLexora
load_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server=$2; shift ;;
    --valid|--slow|--malformed) load_args+=("$1" "$2"); shift ;;
    -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) minutes=$1 ;;
    *) echo "run.sh: unknown argument \"$1\" (try --help)" >&2; exit 2 ;;
  esac
  shift
done
case "$server" in SvcLexora|AppLexora) ;; *) echo "run.sh: --server is SvcLexora or AppLexora" >&2; exit 2 ;; esac
seconds=$(awk -v m="$minutes" 'BEGIN { s = int(m * 60 + 0.5); print (s < 10 ? 10 : s) }')

cd "$src"
echo "building (preset release)..." >&2
cmake --preset release > /dev/null
nice cmake --build build/release --target "$server" lexora-client soak-load > /dev/null
bin=$src/build/release
server_exe=$(find "$bin/server/host" -maxdepth 1 -type f -name "$server" | head -1)
client_exe=$bin/tools/lexora-client/lexora-client
load_exe=$bin/tests/soak/soak-load

work=$(mktemp -d "${TMPDIR:-/tmp}/nxr-soak.XXXXXX")
. "$src/tests/soak/installation.sh"
make_installation "$work" soak-$$

"$server_exe" > "$work/server.log" 2>&1 &
pid=$!
cleanup() { kill "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; }
trap cleanup EXIT

# The port the server really listens on, from its start-up line.
for _ in $(seq 1 200); do
  got=$(sed -n "s/^$server: port \([0-9]*\).*/\1/p" "$work/server.log" | head -1)
  [ -n "$got" ] && break
  kill -0 "$pid" 2> /dev/null || { echo "run.sh: the server ended at start:" >&2; cat "$work/server.log" >&2; exit 1; }
  sleep 0.1
done
port=${got:?the server printed no port}
info() { "$client_exe" -p "$port" -t 10000 info 2>&1; }
for _ in $(seq 1 100); do info > /dev/null && break; sleep 0.1; done

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
fds() { find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
rss_idle_start=$(rss)
fds_start=$(fds)
echo "server $server pid $pid on 127.0.0.1:$port, installation $work; load for $seconds s" >&2

"$load_exe" --port "$port" --seconds "$seconds" "${load_args[@]}" > "$work/load.out" 2> "$work/load.err" &
load=$!

# Resident memory every 2 s while the load runs; the first tenth is warm-up.
: > "$work/rss.samples"
t0=$(date +%s)
while kill -0 "$load" 2> /dev/null; do
  echo "$(( $(date +%s) - t0 )) $(rss)" >> "$work/rss.samples"
  sleep 2
done
wait "$load" || { echo "run.sh: the load generator failed:" >&2; cat "$work/load.err" >&2; exit 1; }
tenth=$(( seconds / 10 ))
rss_start=$(awk -v a="$tenth" -v b="$((2 * tenth))" '$1 >= a && $1 <= b && $2 > m {m = $2} END {print m+0}' "$work/rss.samples")
rss_end=$(awk -v a="$((seconds - tenth))" -v b="$seconds" '$1 >= a && $1 <= b && $2 > m {m = $2} END {print m+0}' "$work/rss.samples")

# Descriptors: the connections the load left (silent ones wait out the idle
# limit) close by themselves; wait for them, up to two minutes.
fds_end=$(fds)
for _ in $(seq 1 120); do
  [ "$fds_end" -le "$fds_start" ] && break
  sleep 1
  fds_end=$(fds)
done
rss_idle_end=$(rss)
alive=yes
kill -0 "$pid" 2> /dev/null || alive=no
final=$(info || true)
state=$(echo "$final" | sed -n 's/.*state code[^0-9]*\([0-9]*\).*/\1/p' | head -1)

get() { awk -v k="$1" '$1 == k {print $2}' "$work/load.out"; }
commit=$(git -C "$src" rev-parse --short HEAD)
git -C "$src" diff --quiet HEAD -- server common platform tools || commit="$commit+changes"

echo "code:                 $commit ($server, release build)"
echo "duration:             $(get seconds) s of load, $(get exchanges_served) exchanges served"
echo "  by command:         139 $(get served_139), 128 $(get served_128), 146 $(get served_146), 130 $(get served_130), 144 $(get served_144), 145 $(get served_145)"
echo "  data:               $(get mib_stored) MiB stored, $(get mib_fetched) MiB fetched ($(get fetched_whole) whole files, $(get fetched_empty) not stored yet)"
echo "  slow clients:       $(get slow_send_served) slow-sent and $(get slow_read_served) slow-read exchanges served, $(get slow_abandoned_at_end) abandoned at the end"
echo "  malformed:          $(get malformed_sent) sent, $(get malformed_answered) answered, $(get malformed_closed) closed, $(get malformed_unexpected) unexpected"
echo "replies lost:         $(get replies_lost)"
echo "wrong replies:        $(get wrong_replies)"
echo "requests not sent:    $(get not_sent) (connection refused or closed before the request was complete)"
echo "server RSS:           ${rss_start} kB after warm-up, ${rss_end} kB at the end of the load (idle: ${rss_idle_start} kB before, ${rss_idle_end} kB after)"
echo "server descriptors:   $fds_start before the load, $fds_end after it"
echo "server at the end:    running: $alive, state code ${state:-none}"
echo "details:              $work (server.log, load.out, load.err, rss.samples)"

fail=0
[ "$(get replies_lost)" = 0 ] || { echo "GOAL MISSED: replies were lost" >&2; fail=1; }
[ "$(get wrong_replies)" = 0 ] || { echo "GOAL MISSED: wrong replies" >&2; fail=1; }
[ "$(get exchanges_served)" -gt 0 ] || { echo "GOAL MISSED: nothing was served" >&2; fail=1; }
if [ "$rss_start" -le 0 ] || [ "$rss_end" -gt $(( rss_start + rss_start / 10 )) ]; then
  echo "GOAL MISSED: resident memory grew more than 10%" >&2; fail=1
fi
[ "$fds_end" = "$fds_start" ] || { echo "GOAL MISSED: descriptors $fds_start before, $fds_end after" >&2; fail=1; }
[ "$alive" = yes ] && [ "$state" = 89 ] || { echo "GOAL MISSED: the server is not healthy at the end" >&2; fail=1; }
if [ -s "$work/load.err" ]; then echo "first problems the load saw:" >&2; head -20 "$work/load.err" >&2; fi
exit $fail
