#!/usr/bin/env bash
# Starts the update agent's tray shape on the demo installation of
# scripts/run-demo.sh (run that once first; it may stay running). Needs a
# desktop session with a notification area ($DISPLAY). "exit" as argument
# ends the running tray instance of this session.
# Usage: scripts/run-tray.sh [exit]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
run="$top/run/demo"
if [ ! -f "$run/registry.ini" ]; then echo "run-tray.sh: run scripts/run-demo.sh first" >&2; exit 2; fi
source "$top/scripts/demo-env.sh"
# The tray shape is for desktops where the service is not installed.
export NXR_SYSTEMD_DIR="$run/systemd-desktop"
mkdir -p "$NXR_SYSTEMD_DIR"
exec "$top/build/release/agent/app/NXUpdApp" "$@"
