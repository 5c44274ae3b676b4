#!/usr/bin/env bash
# Fuzzes one target under AddressSanitizer and UndefinedBehaviorSanitizer,
# then merges what the run found into the target's folder under tests/corpus,
# which the tests replay. The targets:
#   process_request  ProcessRequest (stores registered, a seeded installation
#                    around it); the default
#   agent_documents  the agent's document readers (manifest, parts list,
#                    dbstate.xml, control file, settings file, part document),
#                    each input bounded to 256 MiB of memory
#
#   tests/fuzz/run.sh [--target NAME] [RUNS] [--no-fifo] [--no-merge] [--max-time SECONDS] [--reader N]
#
#   --target    the target to fuzz (default process_request)
#   RUNS        executions to run (default 10000000)
#   --no-fifo   leave the named pipes out of the world (process_request)
#   --no-merge  leave the kept corpus as it is
#   --max-time  stop after this many seconds even when RUNS is not reached
#   --reader    agent_documents: every input to reader N alone (AgentDocumentsTarget.h;
#               6: the signature and root documents), starting from the kept
#               inputs of that reader; nothing is merged back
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
target=process_request
while [ $# -gt 0 ]; do
  case "$1" in
    --no-fifo) export NXR_FUZZ_NO_FIFO=1 ;;
    --no-merge) merge=0 ;;
    --max-time) max_time=$2; shift ;;
    --target) target=$2; shift ;;
    --reader) export NXR_FUZZ_READER=$2; merge=0; shift ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) runs=$1 ;;
    *) echo "run.sh: unknown argument \"$1\" (try --help)" >&2; exit 2 ;;
  esac
  shift
done

case "$target" in
  process_request)
    seeder=make_seeds.py
    limits=(-rss_limit_mb=2048)
    merge_limits=()
    ;;
  agent_documents)
    seeder=make_agent_seeds.py
    limits=(-rss_limit_mb=256 -malloc_limit_mb=256)
    merge_limits=("${limits[@]}")
    ;;
  *) echo "run.sh: unknown target \"$target\" (try --help)" >&2; exit 2 ;;
esac

cd "$src"
echo "building the fuzz target (preset fuzz)..." >&2
cmake --preset fuzz > /dev/null
nice cmake --build build/fuzz --target "${target}_fuzz" > /dev/null
fuzzer=$src/build/fuzz/tests/fuzz/${target}_fuzz
corpus=$src/tests/corpus/$target
mkdir -p "$corpus"

work=$(mktemp -d "${TMPDIR:-/tmp}/nxr-fuzz-run.XXXXXX")
mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts"
if [ -n "${NXR_FUZZ_READER:-}" ]; then
  # The kept inputs of that reader, without the byte that chose it.
  for f in "$corpus"/*; do
    b=$(head -c1 "$f" | od -An -tu1 | tr -d ' ')
    [ -n "$b" ] && [ $((b % 8)) = "$NXR_FUZZ_READER" ] && tail -c +2 "$f" > "$work/corpus/$(basename "$f")"
  done
else
  find "$corpus" -maxdepth 1 -type f -exec cp {} "$work/corpus/" \;
fi
python3 "$here/$seeder" "$work/seeds" > /dev/null
# The world's files are written and renamed on every store, the agent's
# documents are written for every input: a memory file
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
"$fuzzer" -runs="$runs" -max_total_time="$max_time" -timeout=10 "${limits[@]}" -max_len=4096 \
  -dict="$here/$target.dict" -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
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
reports=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|ProcessRequest invariant broken|agent document invariant broken' \
  "$work/fuzz.log" || true)
findings=$((reproducers > reports ? reproducers : reports))

if [ "$merge" = 1 ]; then
  # Adds to the kept corpus only the inputs that reach something it does not.
  "$fuzzer" -merge=1 -timeout=10 ${merge_limits[@]+"${merge_limits[@]}"} "$corpus" "$work/corpus" > "$work/merge.log" 2>&1 || {
    echo "run.sh: merging the corpus failed, see $work/merge.log" >&2
    findings=$((findings + 1))
  }
fi

secs=$((end - start))
echo "target:          $target"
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
