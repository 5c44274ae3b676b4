#!/usr/bin/env bash
# Runs apt-get with the given arguments and, while another apt or dpkg holds one of
# apt's locks (a colleague's set-up on a shared machine, the daily upgrade on a
# freshly booted one), waits and tries again instead of failing at once.
# apt waits for dpkg's lock by itself when told to (DPkg::Lock::Timeout), but
# "apt-get update" gives up at once on the package lists' lock.
#
# Usage: scripts/apt-get-wait.sh APT-GET-ARGUMENTS...
#   NXR_APT_WAIT_SECONDS  how long to wait for the locks in all (default 1200)
#   NXR_APT_WAIT_STEP     seconds between tries (default 5)
# The exit code is apt-get's; a lock still held after the wait is reported in one line.
set -uo pipefail

if [ "$#" = 0 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  [ "$#" = 0 ] && exit 2 || exit 0
fi

limit="${NXR_APT_WAIT_SECONDS:-1200}"
step="${NXR_APT_WAIT_STEP:-5}"
err="$(mktemp)"
trap 'rm -f "$err"' EXIT

waited=0
while :; do
  apt-get -o DPkg::Lock::Timeout="$limit" "$@" 2>"$err"
  rc=$?
  if [ "$rc" = 0 ] || ! grep -qE 'Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock' "$err"; then
    cat "$err" >&2
    exit "$rc"
  fi
  if [ "$waited" -ge "$limit" ]; then
    cat "$err" >&2
    echo "apt-get-wait.sh: apt's lock is still held after ${waited}s; try again when the other apt or dpkg has finished" >&2
    exit "$rc"
  fi
  if [ "$waited" = 0 ]; then
    cat "$err" >&2   # names the process that holds the lock
    echo "apt-get-wait.sh: another apt or dpkg holds a lock; waiting for it (at most ${limit}s)" >&2
  fi
  sleep "$step"
  waited=$((waited + step))
done
