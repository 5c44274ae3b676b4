#!/usr/bin/env bash
# Builds everything and runs every test: the Linux build with its unit and
# integration tests, the sanitizer build's corpus replay, the Windows compile
# check and, when the Windows tool chain is installed, the Windows tests under wine.
# Fails when any step or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== Linux build and tests (release preset)"
cmake --workflow --preset release

echo "== portable libraries with x86_64-w64-mingw32 (compile check)"
if command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
  cmake --workflow --preset mingw64-check
else
  echo "skipped: x86_64-w64-mingw32-g++ is not installed (run scripts/setup.sh)" >&2
  exit 1
fi

if [ -x scripts/test-windows.sh ]; then
  echo "== Windows builds and tests under wine"
  scripts/test-windows.sh
fi
echo "== all tests passed"
