#!/usr/bin/env bash
# Runs every benchmark; each prints its ratio against a baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release >/dev/null
for b in bench/cipher/run.sh bench/server/run.sh bench/stores/run.sh bench/engine/run.sh; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b"
done
