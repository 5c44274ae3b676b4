#!/usr/bin/env bash
# The update agent's pass tests (tests/integration/agent, the Linux
# agent_integration_tests) against the Windows nxupd-pass.exe under wine64:
# the same table of HTTP faults from our own fault server for both
# downloaders, the passes' outcomes, whole passes against nginx, a pass
# interrupted by Ctrl-C and resumed, and the ways through tinyproxy. Each case
# starts the Windows program through scripts/wine-run.sh, so that its HTTP
# client (WinHTTP) must show the wire behaviour the Linux one shows.
# Prints one PASS, FAIL or SKIP line per case (with the output of failed
# ones) and a summary; exit code 1 when any case fails.
#
#   tests/wine/agent-faults.sh
#     NXR_WIN_BUILD    x86_64 Windows build folder (default build/win64)
#     NXR_LINUX_BUILD  Linux build folder with agent_integration_tests and
#                      nxupd-publish (default build/release)
#     NXR_KEEP_TEMP=1  keep the temporary folder (the tests' log)
# Always runs in a wine prefix of its own: the cases set the user's Internet
# settings there, and the registry must hold no installation of the agent.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=tests/wine/lib.sh
source "$root/tests/wine/lib.sh"
win_build="${NXR_WIN_BUILD:-$root/build/win64}"
lin_build="${NXR_LINUX_BUILD:-$root/build/release}"

pass_win="$win_build/tools/nxupd-pass/nxupd-pass.exe"
tests="$lin_build/tests/integration/agent/agent_integration_tests"
publish="$lin_build/tools/nxupd-publish/nxupd-publish"
for f in "$pass_win" "$tests" "$publish"; do
  if [ ! -f "$f" ]; then
    echo "FAIL setup: $f is missing (build the win64 preset and:" \
      "scripts/build.sh release nxupd-publish agent_integration_tests)"
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/nxr-wine-faults.XXXXXX")"
export WINEPREFIX="$work/prefix"
# The program's output must go straight to the tests' files, and the
# process the tests signal must be the program itself (wine-run.sh execs).
unset NXR_WINE_OUTPUT_VIA_FILES

cleanup() {
  local status=$?
  timeout 30 "$wineserver" -k 2>/dev/null
  timeout 30 "$wineserver" -w 2>/dev/null
  if [ "${NXR_KEEP_TEMP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

echo "== wine prefix: $WINEPREFIX"
start=$SECONDS
# One wine server for the whole run: each case starts the program a few
# times, and none of them must pay wine's start-up or land in a server that
# is shutting down (see scripts/wine-run.sh). The tests keep this TMPDIR,
# through which wine finds the server.
if ! timeout -k 5 300 "$root/scripts/wine-run.sh" --start-server; then
  echo "FAIL a wine server for the prefix"
  exit 1
fi
if ! timeout -k 5 180 "$root/scripts/wine-run.sh" cmd /c ver >/dev/null 2>&1; then
  echo "FAIL wine starts a program in the prefix"
  exit 1
fi
echo "   ready in $((SECONDS - start)) s; nxupd-pass: $pass_win"

log="$work/agent-tests.log"
# The https cases put their test CA into the prefix's root store with this.
export NXR_WINE_ADD_ROOT_CERT="$win_build/tests/unit/platform_win32/nxr-add-root-certificate.exe"
NXR_AGENT_PASS_EXE="$pass_win" NXR_AGENT_PASS_WINE="$root/scripts/wine-run.sh" \
  timeout -k 10 780 "$tests" --gtest_color=no >"$log" 2>&1
rc=$?

# One line per case; a failed case's output (from its RUN line on), and a
# skipped case's reason. A pass that wine failed to start shows in the
# output as "[ WINE     ] ..." (see tests/integration/agent/AgentPass.h).
awk -v counts="$work/counts" '
  function name_of(field) { sub(/,$/, "", field); return field }
  function took() { return " " $(NF - 1) " ms)" }
  /^\[ RUN      \] / { name = $4; block = ""; reason = ""; next }
  /^\[ WINE     \] / { print "NOTE " name ": wine did not start a pass; it was started again" }
  /^\[       OK \] .*\(.* ms\)$/ { print "PASS " name_of($4) took(); ok++; next }
  /^\[  SKIPPED \] .*\(.* ms\)$/ { print "SKIP " name_of($4) ": " reason; skipped++; next }
  /^\[  FAILED  \] .*\(.* ms\)$/ { print "FAIL " name_of($4) took(); printf "%s", block; failed++; next }
  { block = block "    " $0 "\n"; if (prev ~ /: Skipped$/) reason = $0; prev = $0 }
  END { print ok + 0, failed + 0, skipped + 0 > counts }
' "$log"
read -r passed failed skipped <"$work/counts"

if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
  echo "FAIL the tests did not end in time; the last lines of their output:"
  tail -n 40 "$log" | sed 's/^/    /'
  failed=$((failed + 1))
elif [ "$rc" != 0 ] && [ "$failed" = 0 ]; then
  echo "FAIL agent_integration_tests ended with exit code $rc:"
  tail -n 40 "$log" | sed 's/^/    /'
  failed=$((failed + 1))
fi
if [ "$passed" = 0 ]; then
  echo "FAIL no case passed"
  failed=$((failed + 1))
fi

# Passes that wine failed to start and the tests started once more.
restarts="$(grep -c '^\[ WINE     \]' "$log")"
echo "== $passed passed, $failed failed, $skipped skipped; $restarts passes started again" \
  "after wine failed to start them ($((SECONDS - start)) s)"
[ "$failed" = 0 ]
