#!/usr/bin/env bash
# Whole update passes of nxupd-pass against nginx on loopback, each figure
# against a baseline measured in the same run:
#
#   pass speed   an update of SIZE MiB in 1 MiB parts (the publisher's default),
#                fetched, stored, checked part by part, assembled and checked whole
#                by `nxupd-pass --mode http`, and beside it by `--mode xml`,
#                vs   the same work with standard tools: curl fetching the manifest,
#                the parts list and every part over one kept-alive connection into
#                files, md5sum -c of the parts against the parts list, then the
#                assembly baseline of bench/engine (base64 -d | tee FILE | md5sum)
#                over the parts' data; ratio = baseline time / pass time
#                (>= 1.0: the pass is at least as fast); and the same ratio of CPU seconds
#   peak RSS     of nxupd-pass (/usr/bin/time %M) at each size: must not grow with it
#   limit        --limit 1024 (KB/s) over about 10 s of transfer: bytes nginx sent over
#                the pass's wall time, against the limit (goal: within 5 %), and
#                curl --limit-rate over the same parts as a reference
#   hostile      peak RSS of a pass whose server answers every part with 64 MiB of
#                elements (<r><a/><a/>...), and with 11 MiB of text in the part
#                shape (not in its stored form, under the right digest: the most
#                a part may hold in memory), its list claiming 8 MiB parts,
#                vs   the peak RSS of a normal pass of a 4 MiB update in the same run
#                (goal: under 32 MiB whatever the server sends)
#   signed       an update of each SIGNED-SIZE MiB (default 1024) published signed,
#                fetched by `--mode http --key` and by `--mode xml --key` (every
#                document checked against the signed chain, the assembled file too)
#                vs   the same site fetched by the same pass without a key (the
#                documents taken unchecked, as before signatures existed);
#                speed ratio = unsigned time / signed time (goal >= 0.95), CPU
#                ratio = signed CPU / unsigned CPU (goal <= 1.1), peak RSS of both
#
# usage: bench/agent/run.sh [--dir DIR] [--build DIR] [--sizes "256 1024"] [--repeat N]
#                           [--limit-seconds S] [--no-limit] [--no-hostile] [--only-hostile]
#                           [--signed-sizes "1024"] [--no-signed] [--only-signed]
#   --dir      where the data goes (a fresh folder under it; default $TMPDIR or /tmp)
#   --build    a Release build folder (default build/release; configured and built when needed)
#   --sizes    update sizes in MiB (default "256 1024"); e.g. --sizes 16 for a quick run
#   --repeat   runs per side, interleaved; the best time counts (default 2)
#   --limit-seconds  length of the bandwidth run (default 10); --no-limit skips it
#   --no-hostile     skips the hostile server's run; --only-hostile runs nothing else
#   --signed-sizes   sizes of the signed run; --no-signed skips it; --only-signed runs nothing else
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
base="${TMPDIR:-/tmp}"
build="$root/build/release"
sizes="256 1024"
repeat=2
limit_seconds=10
limit_kb=1024
do_limit=1
do_hostile=1
do_signed=1
signed_sizes="1024"
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) base="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --limit-seconds) limit_seconds="$2"; shift 2 ;;
    --no-limit) do_limit=0; shift ;;
    --no-hostile) do_hostile=0; shift ;;
    --only-hostile) sizes=""; do_limit=0; do_signed=0; shift ;;
    --signed-sizes) signed_sizes="$2"; shift 2 ;;
    --no-signed) do_signed=0; shift ;;
    --only-signed) sizes=""; do_limit=0; do_hostile=0; shift ;;
    -h|--help) sed -n '2,45p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ -x /usr/bin/time ] || { echo "run.sh: /usr/bin/time is needed (package time)" >&2; exit 2; }
nginx_bin=$(PATH="/usr/sbin:/sbin:$PATH" command -v nginx) || { echo "run.sh: nginx is needed (package nginx-light)" >&2; exit 2; }
command -v curl >/dev/null || { echo "run.sh: curl is needed" >&2; exit 2; }

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target nxupd-publish nxupd-pass >/dev/null
publish="$build/tools/nxupd-publish/nxupd-publish"
pass="$build/tools/nxupd-pass/nxupd-pass"

work="$(mktemp -d "$base/nxr-agent-bench.XXXXXX")"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# No proxy from the environment for any client of this run.
unset http_proxy HTTP_PROXY https_proxy all_proxy ALL_PROXY no_proxy
echo "data in $work; $(nproc) CPUs; load $(cut -d' ' -f1-3 /proc/loadavg)"

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -n1; }
mibs() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1048576 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }  # baseline time / pass time

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# nginx as this user, everything of its own under $work/nginx, on a free port.
start_nginx() {
  local n="$work/nginx" try
  mkdir -p "$n/tmp" "$work/www"
  for try in $(seq 50); do
    port=$((20000 + RANDOM % 12000))
    port_free "$port" || continue
    {
      echo "daemon off; master_process on; worker_processes 1;"
      [ "$(id -u)" = 0 ] && echo "user $(id -un) $(id -gn);"
      echo "pid $n/nginx.pid; error_log $n/error.log warn;"
      echo "events { worker_connections 256; }"
      echo "http {"
      echo "  types { text/xml xml; } default_type application/octet-stream;"
      echo "  log_format timing '\$msec \$request_time \$body_bytes_sent \$request_uri';"
      echo "  access_log $n/access.log timing;"
      for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $n/tmp/$t;"; done
      echo "  sendfile on; tcp_nopush on; keepalive_requests 100000; keepalive_timeout 60s;"
      echo "  server { listen 127.0.0.1:$port; root $work/www; }"
      echo "}"
    } >"$n/nginx.conf"
    "$nginx_bin" -p "$n" -e "$n/error.log" -c "$n/nginx.conf" &
    nginx_pid=$!
    for _ in $(seq 200); do
      port_free "$port" || return 0
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.02
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  done
  echo "run.sh: nginx does not start: $(cat "$n/error.log" 2>/dev/null)" >&2
  exit 1
}

start_nginx
server="http://127.0.0.1:$port"
echo "nginx $("$nginx_bin" -v 2>&1 | sed 's/.*: //') on $server"

# A fresh installation for one pass: upgrades folder with its local state, parts folder.
fresh_install() {
  rm -rf "$work/upg" "$work/parts"
  mkdir -p "$work/upg" "$work/parts"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<root><updateInfo><row id="1"/></updateInfo></root>\n' \
    >"$work/upg/dbstate.xml"
}

# One pass; prints "<seconds> <peak RSS KiB> <CPU seconds>". Fails the run when the pass does.
run_pass() {
  local mode="$1"; shift
  fresh_install
  if ! /usr/bin/time -o "$work/time.out" -f '%e %M %U %S' "$pass" --mode "$mode" --server "$server" \
    --upgrades "$work/upg" --parts "$work/parts" -q "$@" >"$work/pass.out" 2>&1; then
    echo "run.sh: nxupd-pass --mode $mode failed:" >&2
    cat "$work/pass.out" >&2
    exit 1
  fi
  awk '{ print $1, $2, $3 + $4 }' "$work/time.out"
}

# Publishes update 10 of $1 bytes (1 MiB parts, updver 2) as the only one
# served; more arguments go to the publisher (e.g. --sign KEY).
publish() {
  local size="$1"; shift
  rm -rf "$work/www/upload" "$work/pubstate"
  head -c "$size" /dev/urandom >"$work/upd.dat"
  "$publish" -q --out "$work/www" --base-url "$server" --file "$work/upd.dat" --id 10 "$@"
  rm -f "$work/upd.dat"
  list="$work/www/upload/update/parts/10/upd_10.xml"
  md5=$(grep -o 'md5="[^"]*"' "$work/www/upload/update/xml/cvupd_2025.xml" | head -n1 | cut -d'"' -f2)
  # curl's list: manifest, parts list, then every part; and md5sum's check list.
  {
    printf 'url = "%s/upload/update/xml/cvupd_2025.xml"\noutput = "%s/base/manifest.xml"\n' "$server" "$work"
    printf 'url = "%s/upload/update/parts/10/upd_10.xml"\noutput = "%s/base/list.xml"\n' "$server" "$work"
    grep -o '<part [^>]*>' "$list" | sed -E 's/.*file="([^"]*)".*/\1/' |
      while read -r u; do printf 'url = "%s"\noutput = "%s/base/p/%s"\n' "$u" "$work" "${u##*/}"; done
  } >"$work/curl.cfg"
  grep -o '<part [^>]*>' "$list" | sed -E 's/.*file="[^"]*\/([^"/]*)".*md5="([^"]*)".*/\2  \1/' >"$work/parts.md5"
  # Part documents in id order (the list gives them in that order).
  grep -o '<part [^>]*>' "$list" | sed -E 's/.*file="[^"]*\/([^"/]*)".*/\1/' >"$work/parts.order"
}

# The same work with standard tools (baseline.sh); prints its seconds and CPU seconds.
run_baseline() {
  rm -rf "$work/base"
  mkdir -p "$work/base/p"
  /usr/bin/time -o "$work/btime.out" -f '%e %U %S' "$root/bench/agent/baseline.sh" "$work/curl.cfg" \
    "$work/base/p" "$work/parts.md5" "$work/parts.order" "$work/base/out.dat" >"$work/bsum.out"
  local sum
  sum=$(cat "$work/bsum.out")
  [ "$sum" = "$md5" ] || { echo "run.sh: baseline digest $sum, expected $md5" >&2; exit 1; }
  awk '{ print $1, $2 + $3 }' "$work/btime.out"
}

[ -n "$sizes" ] && printf '%-6s %-20s %10s %10s %7s %9s %9s %7s %12s\n' MiB pass "pass MiB/s" "base MiB/s" ratio "pass CPU" \
  "base CPU" "CPU rt" "pass RSS"
for mib in $sizes; do
  bytes=$((mib << 20))
  publish "$bytes"
  declare -a base_t=() base_c=()
  declare -A pass_t=() pass_c=() pass_rss=()
  for ((r = 0; r < repeat; r++)); do
    read -r bsecs bcpu <<<"$(run_baseline)"
    base_t+=("$bsecs")
    base_c+=("$bcpu")
    rm -rf "$work/base"
    for mode in http xml; do
      read -r secs rss cpu <<<"$(run_pass "$mode")"
      pass_t[$mode]+="$secs "
      pass_c[$mode]+="$cpu "
      # The largest of the runs: the figure that must stay flat.
      if [ -z "${pass_rss[$mode]:-}" ] || [ "$rss" -gt "${pass_rss[$mode]}" ]; then pass_rss[$mode]=$rss; fi
    done
  done
  bt=$(best "${base_t[@]}")
  bc=$(best "${base_c[@]}")
  for mode in http xml; do
    # shellcheck disable=SC2086
    pt=$(best ${pass_t[$mode]})
    # shellcheck disable=SC2086
    pc=$(best ${pass_c[$mode]})
    printf '%-6s %-20s %10s %10s %7s %8.1fs %8.1fs %7s %8s KiB\n' "$mib" "nxupd-pass --mode $mode" \
      "$(mibs "$bytes" "$pt")" "$(mibs "$bytes" "$bt")" "$(ratio "$pt" "$bt")" "$pc" "$bc" \
      "$(ratio "$pc" "$bc")" "${pass_rss[$mode]}"
  done
  unset base_t base_c pass_t pass_c pass_rss
done
if [ -n "$sizes" ]; then
  echo "pass/base in MiB/s of the update; ratio = baseline time / pass time (>= 1.0: the pass is at least as fast)"
  echo "CPU = user + system seconds of the pass / of all the baseline's tools; CPU rt = base CPU / pass CPU"
  echo "(on a loaded machine the baseline's several processes get more of it than the one pass: see CPU rt)"
  echo "baseline: curl (one connection) + md5sum -c of the parts + sed | base64 -d | tee | md5sum"
fi

if [ "$do_hostile" = 1 ]; then
  # Peak RSS (KiB) of one pass that may fail.
  hostile_pass() {
    fresh_install
    /usr/bin/time -o "$work/time.out" -f '%M' "$pass" --mode "$1" --server "$server" --upgrades "$work/upg" \
      --parts "$work/parts" --pause-ms 20 -q >"$work/pass.out" 2>&1 || true
    cat "$work/time.out" | tail -n1
  }
  publish $((4 << 20))
  parts_dir="$work/www/upload/update/parts/10"
  declare -A normal=()
  for mode in http xml; do read -r normal[$mode] <<<"$(run_pass "$mode" | awk '{ print $2 }')"; done
  # Every part document becomes a hostile body (hard links: one copy on disk).
  python3 -c 'import sys; sys.stdout.write("<r>" + "<a/>" * (64 * 1048576 // 4 - 2) + "</r>")' >"$work/elements.xml"
  python3 -c 'import sys; sys.stdout.write("<updatePart><data>" + "QUJD" * (11 * 1048576 // 4) + "</data></updatePart>")' \
    >"$work/text.xml"
  # The parts list claims parts of 8 MiB (the most the publisher makes), so
  # that each answer may be as large as the agent takes a part at all; for
  # the text the list gives the digest of its canonical form, so that it is
  # stored and checked as a good part would be.
  text_md5=$({ printf '<?xml version="1.0" encoding="UTF-8"?>\n'; cat "$work/text.xml"; printf '\n'; } | md5sum | cut -d' ' -f1)
  cp "$parts_dir/upd_10.xml" "$work/list.orig"
  printf '%-44s %10s %10s %7s\n' "hostile server (peak RSS)" "pass KiB" "base KiB" "ratio"
  for body in elements text; do
    for f in "$parts_dir"/*.xml; do
      [ "${f##*/}" = upd_10.xml ] && continue
      ln -f "$work/$body.xml" "$f"
    done
    sed -E 's/size="[0-9]+"/size="8388608"/g' "$work/list.orig" >"$parts_dir/upd_10.xml"
    if [ "$body" = text ]; then
      sed -i -E "s/md5=\"[0-9a-fA-F]+\"/md5=\"$text_md5\"/g" "$parts_dir/upd_10.xml"
    fi
    for mode in http xml; do
      rss=$(hostile_pass "$mode")
      printf '%-44s %10s %10s %7s\n' "$mode, parts of $(stat -c %s "$work/$body.xml") B of $body" "$rss" \
        "${normal[$mode]}" "$(awk -v a="$rss" -v b="${normal[$mode]}" 'BEGIN { printf "%.2f", a / b }')"
    done
  done
  echo "hostile: base = a normal pass of a 4 MiB update; ratio = hostile / base; goal: pass under 32768 KiB"
fi

if [ "$do_signed" = 1 ]; then
  "$publish" keygen --unencrypted --out "$work/site.key" >"$work/site.pub" 2>/dev/null
  printf '%-6s %-22s %10s %10s %7s %9s %9s %7s %10s %10s\n' MiB "signed pass" "sig MiB/s" "plain MiB/s" ratio \
    "sig CPU" "plain CPU" "CPU rt" "sig RSS" "plain RSS"
  for mib in $signed_sizes; do
    bytes=$((mib << 20))
    publish "$bytes" --sign "$work/site.key" --state-dir "$work/pubstate"
    for mode in http xml; do
      sig_t=() sig_c=() plain_t=() plain_c=() sig_rss=0 plain_rss=0
      for ((r = 0; r < repeat; r++)); do
        read -r secs rss cpu <<<"$(run_pass "$mode")"
        plain_t+=("$secs"); plain_c+=("$cpu"); [ "$rss" -gt "$plain_rss" ] && plain_rss=$rss
        rm -f "$work/trust.dat"
        read -r secs rss cpu <<<"$(run_pass "$mode" --key "$work/site.pub" --trust-state "$work/trust.dat")"
        grep -q 'state 2' "$work/pass.out" || { echo "run.sh: the signed pass did not end in place:" >&2; cat "$work/pass.out" >&2; exit 1; }
        sig_t+=("$secs"); sig_c+=("$cpu"); [ "$rss" -gt "$sig_rss" ] && sig_rss=$rss
      done
      st=$(best "${sig_t[@]}"); sc=$(best "${sig_c[@]}"); pt=$(best "${plain_t[@]}"); pc=$(best "${plain_c[@]}")
      printf '%-6s %-22s %10s %10s %7s %8.1fs %8.1fs %7s %6s KiB %6s KiB\n' "$mib" "$mode, --key vs none" \
        "$(mibs "$bytes" "$st")" "$(mibs "$bytes" "$pt")" "$(ratio "$st" "$pt")" "$sc" "$pc" \
        "$(awk -v a="$sc" -v b="$pc" 'BEGIN { printf "%.2f", a / b }')" "$sig_rss" "$plain_rss"
    done
  done
  echo "signed: ratio = unsigned time / signed time (goal >= 0.95); CPU rt = signed CPU / unsigned CPU (goal <= 1.10)"
fi

if [ "$do_limit" = 1 ]; then
  # Enough part documents for about limit_seconds of transfer at the limit
  # (a document is 4/3 of its data in base64, plus a few bytes).
  limit_bytes=$((limit_kb * 1024))
  publish $((limit_bytes * limit_seconds * 3 / 4))
  # Rate = body bytes nginx sent for the run's requests / the client's wall
  # time. (nginx's own clock is no use here: loopback socket buffers take a
  # whole part document at once, long before the client has read it.)
  bytes_since() { tail -n +"$(($1 + 1))" "$work/nginx/access.log" | awk '{ b += $3 } END { print b + 0 }'; }
  lines=$(wc -l <"$work/nginx/access.log")
  read -r pass_secs _ _ <<<"$(run_pass http --limit "$limit_kb")"
  pass_rate=$(awk -v b="$(bytes_since "$lines")" -v s="$pass_secs" 'BEGIN { printf "%.0f", b / s }')
  lines=$(wc -l <"$work/nginx/access.log")
  rm -rf "$work/base"; mkdir -p "$work/base/p"
  t0=$(now)
  curl -s --fail --limit-rate "${limit_kb}k" -K "$work/curl.cfg" >/dev/null
  t1=$(now)
  curl_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  curl_rate=$(awk -v b="$(bytes_since "$lines")" -v s="$curl_secs" 'BEGIN { printf "%.0f", b / s }')
  awk -v l="$limit_bytes" -v p="$pass_rate" -v ps="$pass_secs" -v c="$curl_rate" -v cs="$curl_secs" 'BEGIN {
    dev = (p - l) / l * 100
    printf "limit %d B/s: nxupd-pass %d B/s over %.1f s (%+.1f %%, %s); curl --limit-rate %d B/s over %.1f s (%+.1f %%)\n",
      l, p, ps, dev, (dev <= 5 && dev >= -5) ? "within 5 %" : "OUTSIDE 5 %", c, cs, (c - l) / l * 100 }'
fi
