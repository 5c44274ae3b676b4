#!/usr/bin/env bash
# Runs the network server in the foreground on an installation under ./run/
# (created on first use): registry file, users and data folders, settings file.
# Prints its port, folders and state code; Ctrl-C stops it.
# Usage: scripts/run-server.sh [--no-build] [SvcLexora arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
if [ "${1:-}" = "--no-build" ]; then shift; else scripts/build.sh release SvcLexora AppLexora lexora-client; fi

run="$top/run"
mkdir -p "$run/users" "$run/data" "$run/etc" "$run/program" "$run/common"
if [ ! -f "$run/registry.ini" ]; then
  cat > "$run/registry.ini" <<EOT
[SOFTWARE\\Nexarel\\ИСС КОРВИНА]
Users=$run/users
Data=$run/data
ini=$run/etc/Lexorium.ini
EOT
fi
export NXR_REGISTRY_FILE="$run/registry.ini"
export NXR_PROGRAM_DIR="$run/program"
export NXR_COMMON_DATA_DIR="$run/common"
export NXR_SYSTEMD_DIR="$run/systemd"
echo "installation: $run (registry file $NXR_REGISTRY_FILE)"
echo "query it with: build/release/tools/lexora-client/lexora-client info"
exec build/release/server/host/SvcLexora "$@"
