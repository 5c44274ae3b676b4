#!/usr/bin/env bash
# Fuzzes ProcessRequest (stores registered, a seeded installation around it)
# under AddressSanitizer and UndefinedBehaviorSanitizer, then merges what the
# run found into tests/corpus/process_request, which the tests replay.
#
#   tests/fuzz/run.sh [RUNS] [--no-fifo] [--no-merge] [--max-time SECONDS]
#
#   RUNS        executions to run (default 10000000)
#   --no-fifo   leave the named pipes out of the world
#   --no-merge  leave tests/corpus/process_request as it is
#   --max-time  stop after this many seconds even when RUNS is not reached
#
# One fuzzing process (one worker). Prints executions, time, findings (crash,
# timeout, leak, out-of-memory reproducers and sanitizer reports) and the
# corpus size, and exits non-zero when there is a finding. Reproducers and the
# full log stay in the work folder it names.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
runs=10000000
merge=1
max_time=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-fifo) export NXR_FUZZ_NO_FIFO=1 ;;
    --no-merge) merge=0 ;;
    --max-time) max_time=$2; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) runs=$1 ;;
    *) echo "run.sh: unknown argument \"$1\" (try --help)" >&2; exit 2 ;;
  esac
  shift
done

cd "$src"
echo "building the fuzz target (preset fuzz)..." >&2
cmake --preset fuzz > /dev/null
nice cmake --build build/fuzz --target process_request_fuzz > /dev/null
fuzzer=$src/build/fuzz/tests/fuzz/process_request_fuzz
corpus=$src/tests/corpus/process_request

work=$(mktemp -d "${TMPDIR:-/tmp}/nxr-fuzz-run.XXXXXX")
mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts"
cp "$corpus"/* "$work/corpus/"
python3 "$here/make_seeds.py" "$work/seeds" > /dev/null
# The world's files are written and renamed on every store: a memory file
# system keeps that from costing disk flushes.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export NXR_FUZZ_WORLD_DIR=/dev/shm; fi

# Sanitizer reports are findings: stop at the first one. A smaller quarantine
# and no fill of fresh allocations keep the page faults down; use-after-free
# is still caught within the last 16 MiB freed.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:max_malloc_fill_size=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

count_files() { find "$1" -maxdepth 1 -type f | wc -l; }
count_bytes() { find "$1" -maxdepth 1 -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}'; }
corpus_before_files=$(count_files "$corpus")
corpus_before_bytes=$(count_bytes "$corpus")
commit=$(git -C "$src" rev-parse --short HEAD)
git -C "$src" diff --quiet HEAD -- . ':!tests/corpus' || commit="$commit+changes"

echo "fuzzing: $runs executions, work folder $work, code at $commit" >&2
start=$(date +%s)
set +e
"$fuzzer" -runs="$runs" -max_total_time="$max_time" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -dict="$here/process_request.dict" -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
  "$work/corpus" "$work/seeds" > "$work/fuzz.log" 2>&1
rc=$?
set -e
end=$(date +%s)

execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$work/fuzz.log" | tail -1)
peak=$(awk '/stat::peak_rss_mb/ {print $2}' "$work/fuzz.log" | tail -1)
if [ -z "$execs" ]; then
  # A crash ends the run before the final statistics: take the last status line.
  execs=$(grep -oE '^#[0-9]+' "$work/fuzz.log" | tail -1 | tr -d '#')
fi
reproducers=$(find "$work/artifacts" -type f | wc -l)
reports=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|ProcessRequest invariant broken' \
  "$work/fuzz.log" || true)
findings=$((reproducers > reports ? reproducers : reports))

if [ "$merge" = 1 ]; then
  # Adds to the kept corpus only the inputs that reach something it does not.
  "$fuzzer" -merge=1 -timeout=10 "$corpus" "$work/corpus" > "$work/merge.log" 2>&1 || {
    echo "run.sh: merging the corpus failed, see $work/merge.log" >&2
    findings=$((findings + 1))
  }
fi

secs=$((end - start))
echo "code:            $commit"
echo "executions:      ${execs:-0}"
echo "time:            ${secs} s ($(( ${execs:-0} / (secs > 0 ? secs : 1) )) executions/s)"
echo "peak RSS:        ${peak:-?} MB"
echo "fuzzer exit:     $rc"
echo "findings:        $findings (reproducers in $work/artifacts)"
echo "corpus:          $corpus_before_files files, $corpus_before_bytes bytes before;" \
     "$(count_files "$corpus") files, $(count_bytes "$corpus") bytes after"
echo "log:             $work/fuzz.log"
if [ "$findings" -gt 0 ] || [ "$rc" -ne 0 ]; then exit 1; fi
