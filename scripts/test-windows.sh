#!/usr/bin/env bash
# The Windows half of the test pass (scripts/test.sh runs it):
#   1. builds the win64 (x86_64, with unit tests) and win32 (i686, the
#      deliverables) presets, and the Linux client and AppLexora the wine
#      tests compare against, and the Linux agent pass tests;
#   2. checks the executables' PE kind and DLL imports (check-pe-deps.sh);
#   3. runs the win64 unit tests under wine64 (ctest);
#   4. runs the wine integration tests of the server programs (tests/wine/run.sh)
#      and of the update agent's service shape (tests/wine/agent-service.sh),
#      the agent pass tests against nxupd-pass.exe (tests/wine/agent-faults.sh,
#      in a wine prefix of their own), and the desktop tests of the agent's
#      tray (tests/wine/agent-desktop.sh, on an Xvfb display and in a wine
#      prefix of their own);
#   5. packages dist/windows-i686 and dist/windows-x86_64 (package-windows.sh).
# The i686 programs are built and checked, never run: this kernel runs no
# 32-bit code. All wine calls share one fresh prefix in a temporary folder and
# its one wine server, both removed at the end. Fails on the first failing step.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

t0=$SECONDS
step() { echo "== [$((SECONDS - t0)) s] $*"; }

for tool in i686-w64-mingw32-g++ x86_64-w64-mingw32-g++ /usr/lib/wine/wine64; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "test-windows.sh: $tool is missing (run scripts/setup-windows.sh)" >&2
    exit 1
  fi
done
wineserver=/usr/lib/wine/wineserver

# Configures a preset (again from scratch when its folder cannot be reused) and builds it.
build_preset() {
  if ! cmake --preset "$1" >/dev/null; then
    echo "configuring $1 again from a fresh cache"
    cmake --fresh --preset "$1" >/dev/null
  fi
  cmake --build --preset "$1"
}

step "build win64 (x86_64, programs and unit tests)"
build_preset win64
step "build win32 (i686, the deliverables)"
build_preset win32
step "build the Linux lexora-client, AppLexora, nxupd-publish and agent_integration_tests (release)"
scripts/build.sh release lexora-client AppLexora nxupd-publish agent_integration_tests

exes=(server/host/SvcLexora.exe server/host/AppLexora.exe tools/lexora-client/lexora-client.exe
  agent/app/NXUpdApp.exe tools/nxupd-pass/nxupd-pass.exe tools/nxupd-config/nxupd-config.exe)
step "PE checks: i686"
scripts/check-pe-deps.sh --pe32 "${exes[@]/#/build/win32/}"
step "PE checks: x86_64"
scripts/check-pe-deps.sh --pe32plus "${exes[@]/#/build/win64/}"

work="$(mktemp -d "${TMPDIR:-/tmp}/nxr-test-windows.XXXXXX")"
export WINEPREFIX="$work/prefix"
cleanup() {
  local status=$?
  set +e
  timeout 30 "$wineserver" -k 2>/dev/null
  timeout 30 "$wineserver" -w 2>/dev/null
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

step "wine prefix $WINEPREFIX"
# One wine server for the whole run, up until the cleanup ends it: no test pays
# wine's start-up again, and no call lands in a server that is shutting down
# between two calls (see scripts/wine-run.sh).
timeout -k 5 300 scripts/wine-run.sh --start-server
# This first program starts the prefix's service manager, which passes its
# environment and streams on to the services it starts: their event-log
# entries are traced into a file the service tests read (wine keeps no event log).
export NXR_WINE_SERVICES_TRACE="$work/services.err"
WINEDEBUG=+eventlog timeout -k 5 180 scripts/wine-run.sh cmd /c ver >/dev/null 2>>"$NXR_WINE_SERVICES_TRACE"

step "unit tests under wine64 (ctest --test-dir build/win64)"
# A test process that wine fails to start ends at once with no output at
# all (seen about once in ten passes, on tests that run nothing outside
# their own process); such a test is run once more. A test that really
# fails fails twice.
# Output through files: see scripts/wine-run.sh.
NXR_WINE_OUTPUT_VIA_FILES=1 timeout -k 10 1200 ctest --test-dir build/win64 --output-on-failure --timeout 120 -j 2 --repeat until-pass:2

step "wine integration tests of the server programs (tests/wine/run.sh)"
timeout -k 10 600 tests/wine/run.sh

step "wine integration tests of the update agent's service (tests/wine/agent-service.sh)"
timeout -k 10 900 tests/wine/agent-service.sh

step "the agent's pass tests against nxupd-pass.exe under wine (tests/wine/agent-faults.sh)"
timeout -k 10 900 tests/wine/agent-faults.sh

step "desktop tests of the agent's tray (tests/wine/agent-desktop.sh)"
timeout -k 10 900 tests/wine/agent-desktop.sh

step "packages (scripts/package-windows.sh)"
scripts/package-windows.sh --no-build

step "Windows tests passed"
