#!/bin/sh
# nxupd-config status run by an account that may not read the agent's files
# (root's, mode 0600): it names each of them with the reason, still shows the
# rest, and exits UNKNOWN (3). Needs root to switch to "nobody"; 77: skipped.
# Usage: status-unprivileged.sh NXUPD-CONFIG
set -eu
tool=$1
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
command -v setpriv >/dev/null || { echo "skipped: no setpriv"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -m 755 "$work/upgrades" "$work/state" "$work/units"
cp "$tool" "$work/nxupd-config"
chmod 755 "$work/nxupd-config"
printf '# nxupd pass outcome 1\nended=1\nstate=2\n' >"$work/upgrades/passoutcome.log"
printf '0123456789012345678901234567890\n' >"$work/upgrades/downloadstate.log"
printf 'nxupd-trust 2\n' >"$work/state/updtrust.dat"
chmod 600 "$work/upgrades/passoutcome.log" "$work/upgrades/downloadstate.log" "$work/state/updtrust.dat"
# Signed updates are configured: the trust state matters.
printf '[SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client]\nUpgradesFolder=%s\nUpdateKeys=%s\n' \
  "$work/upgrades" "BwEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" >"$work/registry.ini"
chmod 644 "$work/registry.ini"

run() {
  rc=0
  env -i PATH=/usr/bin:/bin HOME=/nonexistent NXR_REGISTRY_FILE="$work/registry.ini" \
    NXR_AGENT_STATE_DIR="$work/state" NXR_SYSTEMD_DIR="$work/units" NXR_SESSION_ID=status-unprivileged \
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$work/nxupd-config" status "$@" >"$work/out" 2>"$work/err" || rc=$?
}
fail() { echo "FAIL: $*"; echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"; exit 1; }

run
[ "$rc" -eq 3 ] || fail "exit $rc, not 3"
head -n 1 "$work/out" | grep -q "^NXUPD UNKNOWN - cannot read $work/upgrades/passoutcome.log: permission denied" ||
  fail "first line"
grep -q "^trust            unknown (cannot read $work/state/updtrust.dat: permission denied)" "$work/out" || fail "trust line"
grep -q "^service          not installed" "$work/out" || fail "the rest is shown"
grep -q "^unreadable       cannot read $work/upgrades/downloadstate.log: permission denied" "$work/out" || fail "unreadable line"
grep -q "^last pass        unknown" "$work/out" || fail "last pass line"

run --json
[ "$rc" -eq 3 ] || fail "json: exit $rc, not 3"
python3 - "$work/out" "$work" <<'PY' || fail "json"
import json, sys
o = json.load(open(sys.argv[1], encoding="utf-8"))
work = sys.argv[2]
files = {u["file"]: u["why"] for u in o["unreadable"]}
for name in ("upgrades/downloadstate.log", "upgrades/passoutcome.log", "state/updtrust.dat"):
    why = files[work + "/" + name]
    assert why.endswith("permission denied"), why
assert o["status"] == "UNKNOWN" and o["exit"] == 3
PY
echo "ok"
