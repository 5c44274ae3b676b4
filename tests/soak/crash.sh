#!/usr/bin/env bash
# Crash rounds: the server is killed with SIGKILL at a random moment while
# clients store data files (146) and profiles (137), then started again.
#
#   tests/soak/crash.sh [ROUNDS] [--server SvcLexora|AppLexora]
#
#   ROUNDS    number of kill-and-restart rounds (default 200)
#   --server  which server program runs (default SvcLexora)
#
# One temporary installation (on the temporary folder's disk) lives through
# every round. A round starts the server, checks that it answers server
# information with state code 89, lets tests/soak/CrashLoad.cpp store four
# data files (16 KiB to 2 MiB, one of them an INI file) and three profiles
# (up to 1 MiB) one store after the other, kills the server after 0.2 to 2 s,
# and reads every file back:
#   - mixed: a file that is not one whole version (a mix of two, or cut short);
#   - wrong version: a whole file that is neither the version before the round,
#     nor the last acknowledged one, nor one whose store was still unanswered;
#   - strays: files left in the folders that are not ours (temporaries of
#     stores cut short), and how many of them the server would list as data.
# Exits non-zero when a file is mixed or of a wrong version, a start was not
# clean, or a stray would be listed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
rounds=200
server=SvcLexora
while [ $# -gt 0 ]; do
  case "$1" in
    --server) server=$2; shift ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) rounds=$1 ;;
    *) echo "crash.sh: unknown argument \"$1\" (try --help)" >&2; exit 2 ;;
  esac
  shift
done
case "$server" in SvcLexora|AppLexora) ;; *) echo "crash.sh: --server is SvcLexora or AppLexora" >&2; exit 2 ;; esac

cd "$src"
echo "building (preset release)..." >&2
cmake --preset release > /dev/null
nice cmake --build build/release --target "$server" lexora-client crash-load > /dev/null
bin=$src/build/release
server_exe=$bin/server/host/$server
client_exe=$bin/tools/lexora-client/lexora-client
crash_exe=$bin/tests/soak/crash-load

work=$(mktemp -d "${TMPDIR:-/tmp}/nxr-crash.XXXXXX")
. "$src/tests/soak/installation.sh"
make_installation "$work" crash-$$
mkdir -p "$work/rounds"

pid=
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2> /dev/null || true; }
trap cleanup EXIT

# Starts the server: pid, and p its port once it printed it ("" when it did not).
start_server() {
  local log=$1
  p=
  "$server_exe" > "$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do
    p=$(sed -n "s/^$server: port \([0-9]*\).*/\1/p" "$log" | head -1)
    [ -n "$p" ] && return 0
    kill -0 "$pid" 2> /dev/null || return 0
    sleep 0.05
  done
}

clean=0 mixed=0 wrong=0 acked=0 unanswered=0 listed=0 strays=0
: > "$work/previous"
echo "crash rounds: $rounds, installation $work" >&2
for r in $(seq 1 "$rounds"); do
  log=$work/rounds/server-$r.log
  start_server "$log"
  state=
  if [ -n "$p" ]; then
    for _ in $(seq 1 50); do
      state=$("$client_exe" -p "$p" -t 5000 info 2> /dev/null | sed -n 's/^state code: *\([0-9]*\).*/\1/p') && [ -n "$state" ] && break
      sleep 0.1
    done
  fi
  if [ "$state" = 89 ]; then
    clean=$((clean + 1))
  else
    echo "round $r: no clean start (port ${p:-none}, state ${state:-none}); log $log" >&2
  fi
  "$crash_exe" write --port "${p:-1}" --round "$r" --seconds 30 > "$work/rounds/written-$r" 2> "$work/rounds/write-$r.err" &
  writer=$!
  sleep "$(awk -v s="$RANDOM" 'BEGIN { srand(s); printf "%.2f", 0.2 + rand() * 1.8 }')"
  kill -9 "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  pid=
  wait "$writer" || true
  "$crash_exe" check --data "$work/data" --users "$work/users" --written "$work/rounds/written-$r" \
    --previous "$work/previous" --out "$work/next" > "$work/rounds/check-$r"
  mv "$work/next" "$work/previous"
  get() { awk -v k="$1" '$1 == k {print $2}' "$work/rounds/check-$r"; }
  mixed=$((mixed + $(get mixed)))
  wrong=$((wrong + $(get wrong_version)))
  acked=$((acked + $(get acknowledged)))
  unanswered=$((unanswered + $(get unanswered)))
  listed=$(get strays_listed)
  strays=$(get strays)
  grep -E '^(MIXED|WRONG|LISTED)' "$work/rounds/check-$r" | sed "s/^/round $r: /" >&2 || true
  [ $((r % 20)) = 0 ] && echo "  $r rounds: $clean clean starts, $mixed mixed, $wrong wrong versions, $strays strays" >&2
done

# The strays left after the last round, and what the server lists of them.
start_server "$work/rounds/server-final.log"
list_ini=$("$client_exe" -p "$p" -t 5000 list-ini 2> /dev/null || echo "(no answer)")
profiles=$("$client_exe" -p "$p" -t 5000 profiles 2> /dev/null || echo "(no answer)")
kill "$pid" 2> /dev/null || true
wait "$pid" 2> /dev/null || true
pid=
stray_names=$( (cd "$work/data" && ls -A | grep -vxE 'crash-[013]\.bin|CRASH-2\.INI' || true; \
                cd "$work/users" && ls -A | grep -vxE 'crash[012]\.str' || true) | sed 's/\.~[0-9]*\.part$/.~N.part/' | sort | uniq -c)

commit=$(git -C "$src" rev-parse --short HEAD)
git -C "$src" diff --quiet HEAD -- server common platform tools || commit="$commit+changes"
echo "code:               $commit ($server, release build)"
echo "rounds:             $rounds"
echo "clean starts:       $clean of $rounds (server information with state code 89)"
echo "stores:             $acked acknowledged; $unanswered sent completely and cut by the kill"
echo "mixed files:        $mixed"
echo "wrong versions:     $wrong"
echo "stray files left:   $strays (listed as data by the checker's rule: $listed)"
if [ -n "$stray_names" ]; then echo "$stray_names" | sed 's/^/                    /'; fi
echo "server lists:       INI files: $(echo "$list_ini" | tr '\n' ' ')"
echo "                    profiles: $(echo "$profiles" | tr '\n' ' ')"
echo "details:            $work/rounds"
[ "$mixed" = 0 ] && [ "$wrong" = 0 ] && [ "$clean" = "$rounds" ] && [ "$listed" = 0 ]
