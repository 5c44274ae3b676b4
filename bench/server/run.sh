#!/usr/bin/env bash
# Exchanges per second of command 139 against a bare loopback echo baseline,
# with 1 and 16 concurrent clients, and the resident memory of the server
# holding 1000 idle connections. Usage: bench/server/run.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
secs="${1:-5}"
scripts/build.sh release AppLexora bench_exchange >/dev/null
bin=build/release
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
ulimit -n 4096 2>/dev/null || true

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
echo_port=$((port + 1))
mkdir -p "$work/users" "$work/data" "$work/etc" "$work/common"
printf '[SOFTWARE\\Nexarel\\ИСС КОРВИНА]\nUsers=%s/users\nData=%s/data\nini=%s/etc/L.ini\n' "$work" "$work" "$work" > "$work/registry.ini"
printf '[TCP]\r\nPORT=%s\r\nBind=127.0.0.1\r\n' "$port" > "$work/etc/L.ini"

"$bin/bench/server/bench_exchange" echo-server "$echo_port" > /dev/null &
NXR_REGISTRY_FILE="$work/registry.ini" NXR_COMMON_DATA_DIR="$work/common" NXR_SESSION_ID="bench-$$" \
  "$bin/server/host/AppLexora" 2> "$work/server.log" &
server_pid=$!
sleep 1

printf '%-10s %14s %14s %8s\n' clients "139 ex/s" "echo ex/s" ratio
for c in 1 16; do
  e=$("$bin/bench/server/bench_exchange" load echo 127.0.0.1 "$echo_port" "$c" "$secs")
  s=$("$bin/bench/server/bench_exchange" load info 127.0.0.1 "$port" "$c" "$secs")
  printf '%-10s %14.0f %14.0f %8.2f\n' "$c" "$s" "$e" "$(python3 -c "print($s/$e)")"
done

rss_before=$(awk '/VmRSS/{print $2}' /proc/$server_pid/status)
"$bin/bench/server/bench_exchange" idle 127.0.0.1 "$port" 1000 4 > /dev/null &
sleep 3
rss=$(awk '/VmRSS/{print $2}' /proc/$server_pid/status)
wait $! || true
echo "server resident memory: ${rss_before} KiB idle, ${rss} KiB holding 1000 idle connections (target < 65536 KiB)"
