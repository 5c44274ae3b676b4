#!/usr/bin/env bash
# Store (146) and fetch (130) of 1 MiB and 16 MiB files against the cipher work
# those exchanges need, timed in the same run; then the profile list (131) over
# a users folder of 2000 profiles. Usage: bench/stores/run.sh [seconds]
# NXR_BENCH_BIN=<build folder> uses an existing build instead of building the release preset.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs="${1:-5}"
if [ -n "${NXR_BENCH_BIN:-}" ]; then
  bin="$NXR_BENCH_BIN"
else
  scripts/build.sh release AppLexora bench_stores >/dev/null
  bin=build/release
fi
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/users" "$work/data" "$work/etc" "$work/common"
printf '[SOFTWARE\\Nexarel\\ИСС КОРВИНА]\nUsers=%s/users\nData=%s/data\nini=%s/etc/L.ini\n' "$work" "$work" "$work" > "$work/registry.ini"
printf '[TCP]\r\nPORT=%s\r\nBind=127.0.0.1\r\n' "$port" > "$work/etc/L.ini"

NXR_REGISTRY_FILE="$work/registry.ini" NXR_COMMON_DATA_DIR="$work/common" NXR_SESSION_ID="bench-stores-$$" \
  TMPDIR="$work" "$bin/server/host/AppLexora" 2> "$work/server.log" &
for _ in $(seq 100); do
  "$bin/tools/lexora-client/lexora-client" -p "$port" -t 500 info >/dev/null 2>&1 && break
  sleep 0.1
done

"$bin/bench/stores/bench_stores" transfer 127.0.0.1 "$port" 1 16
echo
"$bin/bench/stores/bench_stores" profiles 127.0.0.1 "$port" "$work/users" 2000 "$secs"
