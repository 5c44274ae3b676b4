#!/usr/bin/env bash
# Runs a 64-bit Windows program under wine64 with a private wine prefix, so that
# tests never touch ~/.wine. Used as the cross-compiling emulator of the
# x86_64 mingw builds (CTest runs every test through it).
#   WINEPREFIX  the prefix to use (default: $TMPDIR/nxr-wine-$UID, created on first use)
#   NXR_WINE_OUTPUT_VIA_FILES=1  the program's output goes to files first and is
#               copied to ours once the program has ended. A program that makes
#               the first window of a wine session makes wine start its desktop
#               process, which inherits the program's standard streams and lives
#               on; had it our pipe, a caller reading that pipe to its end (CTest)
#               would wait for the desktop process, not for the program.
# The ANSI code page is 1251, as on the installations' systems.
#
#   scripts/wine-run.sh --start-server
# prepares the prefix and starts its wine server for good: it stays up, with the
# service manager and the services it runs, until "wineserver -k". Test runs
# that make many wine calls in a row start it first. Without it the server ends
# as soon as the last program ends (Debian's wineserver runs with -p0), and a
# program that starts in that moment joins the ending server: its service
# manager is already gone, so service calls fail, and the server's socket closes
# a few seconds later, leaving the next program to start a server of its own.
set -euo pipefail

if [ "$#" -lt 1 ]; then
  echo "usage: scripts/wine-run.sh program.exe [arguments...] | --start-server" >&2
  exit 2
fi

wine=""
for w in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$w" >/dev/null 2>&1; then wine="$(command -v "$w")"; break; fi
done
if [ -z "$wine" ]; then
  echo "wine-run.sh: wine64 is not installed (scripts/setup-windows.sh installs it)" >&2
  exit 127
fi

export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/nxr-wine-$(id -u)}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# The ANSI code page follows the locale wine sees; set it for wine only (the
# shell may have no such locale, which does not matter to wine).
run() { env LC_ALL=ru_RU.UTF-8 "$@"; }
server="$(dirname "$wine")/wineserver"
[ -x "$server" ] || server=wineserver

if [ ! -f "$WINEPREFIX/.nxr-ready" ]; then
  mkdir -p "$WINEPREFIX"
  # Several test discoveries may start at once: one of them prepares the prefix.
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.nxr-ready" ]; then
      # Now and then wine fails to start a program (it ends at once, doing
      # nothing); a prefix that wineboot did not make is made again.
      for attempt in 1 2 3; do
        run "$wine" wineboot -i >/dev/null 2>&1 || true
        [ -d "$WINEPREFIX/drive_c" ] && break
        echo "wine-run.sh: wineboot made no prefix in $WINEPREFIX (attempt $attempt)" >&2
        "$server" -w 2>/dev/null || true
      done
      if [ ! -d "$WINEPREFIX/drive_c" ]; then
        echo "wine-run.sh: cannot prepare the wine prefix $WINEPREFIX" >&2
        exit 1
      fi
      # No display here: wine's null graphics driver still gives programs real
      # (invisible) windows and message queues.
      printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]\r\n"Graphics"="null"\r\n' \
        >"$WINEPREFIX/drive_c/nxr-prefix.reg"
      run "$wine" regedit /S 'C:\nxr-prefix.reg' >/dev/null 2>&1
      "$server" -w 2>/dev/null || true
      touch "$WINEPREFIX/.nxr-ready"
    fi
  ) 9>"$WINEPREFIX.lock" || exit 1
fi
if [ "$1" = "--start-server" ]; then
  # Whatever server prepared the prefix has ended; "-p" after the -p0 of
  # Debian's wrapper wins, so this one never ends on its own.
  # Its standard streams go nowhere, so that it holds no caller's pipe open.
  "$server" -w 2>/dev/null || true
  if ! "$server" -p </dev/null >/dev/null 2>&1; then
    echo "wine-run.sh: cannot start the wine server of $WINEPREFIX" >&2
    exit 1
  fi
  exit 0
fi
if [ "${NXR_WINE_OUTPUT_VIA_FILES:-}" = 1 ]; then
  out="$(mktemp)"
  err="$(mktemp)"
  env LC_ALL=ru_RU.UTF-8 "$wine" "$@" >"$out" 2>"$err" &
  child=$!
  # A caller's time-out ends this script: it ends the program too.
  trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
  status=0
  wait "$child" || status=$?
  if [ "$status" -gt 128 ] && kill -0 "$child" 2>/dev/null; then
    wait "$child" || status=$?
  fi
  cat "$out"
  cat "$err" >&2
  rm -f "$out" "$err"
  exit "$status"
fi
exec env LC_ALL=ru_RU.UTF-8 "$wine" "$@"
