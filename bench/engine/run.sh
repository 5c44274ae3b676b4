#!/usr/bin/env bash
# Engine benchmarks against coreutils in the same run:
#   assembly of an update from its part documents (both assembly modes)
#     vs   base64 -d < text | tee FILE | md5sum        over the same base64 text
#   MD5 of a whole file  vs  md5sum FILE
# For each size it prints MiB/s of both sides, their ratio (>1: the engine is
# faster) and the peak resident memory, which must not grow with the size.
#
# usage: bench/engine/run.sh [--dir DIR] [--build DIR] [--sizes "256 1024"] [--repeat N] [--part-size BYTES]
#   --dir      where the data goes (a fresh folder under it; default $TMPDIR or /tmp;
#              /dev/shm keeps the disk out of the figures)
#   --build    a Release build folder (default build/engine-release; configured and built when needed)
#   --sizes    update sizes in MiB (default "256 1024")
#   --repeat   runs per side, interleaved; the best counts (default 3)
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
base="${TMPDIR:-/tmp}"
build="$root/build/engine-release"
sizes="256 1024"
repeat=3
part_size=$((4 << 20))
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) base="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --part-size) part_size="$2"; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ -x /usr/bin/time ] || { echo "run.sh: /usr/bin/time is needed (package time)" >&2; exit 2; }

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target nxupd-publish engine_assemble_bench engine_md5_bench >/dev/null
publish="$build/tools/nxupd-publish/nxupd-publish"
assemble="$build/bench/engine/engine_assemble_bench"
md5bench="$build/bench/engine/engine_md5_bench"

work="$(mktemp -d "$base/nxr-engine-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
echo "data in $work; $(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg)"

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -n1; }
mibs() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }  # baseline time / engine time

printf '%-6s %-22s %10s %10s %7s %12s %12s\n' MiB test engine baseline ratio "engine RSS" "base RSS"
for mib in $sizes; do
  bytes=$((mib << 20))
  head -c "$bytes" /dev/urandom >"$work/upd.dat"
  base64 "$work/upd.dat" >"$work/upd.b64"
  for v in 2 1; do
    "$publish" -q --out "$work/www" --base-url http://bench.invalid --file "$work/upd.dat" \
      --id "$v" --updver "$v" --part-size "$part_size"
  done
  mkdir -p "$work/upg"
  cat "$work/upd.b64" "$work/upd.dat" >/dev/null

  # Baseline: decode, store and digest the same base64 text.
  declare -a base_t=() base_rss=()
  declare -A eng_t=() eng_rss=()
  for ((r = 0; r < repeat; r++)); do
    rm -f "$work/base.out"
    t0=$(now)
    rss=$( { /usr/bin/time -f '%M' sh -c "base64 -d <'$work/upd.b64' | tee '$work/base.out' | md5sum >/dev/null"; } 2>&1 )
    t1=$(now)
    base_t+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    base_rss+=("$rss")
    for v in 2 1; do
      read -r _ secs rss < <("$assemble" "$work/www" "$v" "$work/upg")
      eng_t[$v]+="$secs "
      eng_rss[$v]="$rss"
    done
  done
  bt=$(best "${base_t[@]}")
  for v in 2 1; do
    # shellcheck disable=SC2086
    et=$(best ${eng_t[$v]})
    printf '%-6s %-22s %10s %10s %7s %9s KiB %8s KiB\n' "$mib" "assemble updver $v" "$(mibs "$bytes" "$et")" \
      "$(mibs "$bytes" "$bt")" "$(ratio "$et" "$bt")" "${eng_rss[$v]}" "$(best "${base_rss[@]}")"
  done
  rm -rf "$work/www" "$work/upg" "$work/base.out" "$work/upd.b64"

  # MD5 of the whole file.
  declare -a m_t=() s_t=()
  for ((r = 0; r < repeat; r++)); do
    read -r _ _ secs mrss < <("$md5bench" "$work/upd.dat")
    m_t+=("$secs")
    t0=$(now)
    md5sum "$work/upd.dat" >/dev/null
    t1=$(now)
    s_t+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  done
  mt=$(best "${m_t[@]}")
  st=$(best "${s_t[@]}")
  printf '%-6s %-22s %10s %10s %7s %9s KiB %12s\n' "$mib" "md5 of file" "$(mibs "$bytes" "$mt")" \
    "$(mibs "$bytes" "$st")" "$(ratio "$mt" "$st")" "$mrss" "-"
  rm -f "$work/upd.dat"
  unset base_t base_rss eng_t eng_rss m_t s_t
done
echo "engine/baseline in MiB/s; ratio = baseline time / engine time (>= 1.0: the engine is at least as fast)"
