#!/usr/bin/env bash
# Runs scripts/apt-get-wait.sh against an apt state folder of its own whose lists
# lock another process holds: the update waits and succeeds once the lock is
# released, gives up with one clear line when the wait is over, and a failure that
# is not about a lock comes back at once.
# Usage: AptGetWaitTest.sh PATH/TO/apt-get-wait.sh
set -uo pipefail

script="${1:?usage: AptGetWaitTest.sh PATH/TO/apt-get-wait.sh}"
command -v apt-get >/dev/null || { echo "apt-get is not installed; nothing to test"; exit 0; }
work="$(mktemp -d)"
holder=""
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/lists/partial" "$work/parts" "$work/cache"
: > "$work/sources.list"
apt_opts=(-o Dir::State::Lists="$work/lists" -o Dir::Etc::SourceList="$work/sources.list"
          -o Dir::Etc::SourceParts="$work/parts" -o Dir::Cache="$work/cache")

# Holds the lists lock (apt's own fcntl lock) until the file "release" appears.
hold_lock() {
  rm -f "$work/locked" "$work/release"
  python3 - "$work" <<'PY' &
import fcntl, os, sys, time
d = sys.argv[1]
f = open(os.path.join(d, "lists", "lock"), "w")
fcntl.lockf(f, fcntl.LOCK_EX)
open(os.path.join(d, "locked"), "w").close()
for _ in range(1200):
    if os.path.exists(os.path.join(d, "release")):
        break
    time.sleep(0.1)
PY
  holder=$!
  wait_for "[ -e '$work/locked' ]" || { echo "the lock holder did not start"; exit 1; }
}
release_lock() { touch "$work/release"; wait "$holder"; holder=""; }
wait_for() {   # a condition, polled for at most two minutes
  local i
  for i in $(seq 1 1200); do eval "$1" && return 0; sleep 0.1; done
  return 1
}

passed=0 failed=0
check() {   # name, condition
  if eval "$2"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED $1"; sed 's/^/  /' "$work/err"; fi
}

# Waits while the lock is held, then succeeds.
hold_lock
NXR_APT_WAIT_STEP=1 bash "$script" "${apt_opts[@]}" update >/dev/null 2>"$work/err" &
runner=$!
wait_for "grep -q 'waiting for it' '$work/err'"
release_lock
wait "$runner"; rc=$?
check "waits for the lock and then succeeds" \
  "[ $rc = 0 ] && grep -q 'Could not get lock' '$work/err' && grep -q 'waiting for it' '$work/err'"

# Gives up when the wait is over, with apt-get's exit code and one line of its own.
hold_lock
NXR_APT_WAIT_SECONDS=2 NXR_APT_WAIT_STEP=1 bash "$script" "${apt_opts[@]}" update >/dev/null 2>"$work/err"; rc=$?
release_lock
check "gives up after the wait" \
  "[ $rc = 100 ] && [ \$(grep -c 'apt-get-wait.sh: apt.s lock is still held' '$work/err') = 1 ]"

# Any other failure comes back at once, untouched.
bash "$script" "${apt_opts[@]}" frobnicate >/dev/null 2>"$work/err"; rc=$?
check "other failures are not retried" \
  "[ $rc = 100 ] && grep -q 'Invalid operation frobnicate' '$work/err' && ! grep -q 'apt-get-wait.sh' '$work/err'"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
