# Helpers of the shell tests that drive Windows programs under wine64 (sourced,
# not run): PASS/FAIL lines and their count, bounded wine calls, Windows paths
# of Linux files, loopback ports and polling.
# The sourcing script sets `set -uo pipefail` itself and prints its own summary
# from $passed and $failed.

nxr_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
wineserver=/usr/lib/wine/wineserver
command -v "$wineserver" >/dev/null 2>&1 || wineserver=wineserver

. "$nxr_root/tests/checks.sh"
quiet() { "$@" >/dev/null 2>&1; }

# Every wine call is bounded: wine_run SECONDS program args...
wine_run() {
  local t="$1"
  shift
  timeout -k 5 "$t" "$nxr_root/scripts/wine-run.sh" "$@"
}
# wine_call SECONDS OUTFILE program args...: a wine call whose output (both
# streams) goes to OUTFILE. Now and then wine fails to start a program: it
# ends at once with no output at all, so it did nothing. A failed call that
# wrote nothing is made once more (for programs that always say something),
# with a NOTE line.
wine_call() {
  local t="$1" out="$2" rc
  shift 2
  wine_run "$t" "$@" >"$out" 2>&1
  rc=$?
  if [ "$rc" != 0 ] && [ ! -s "$out" ]; then
    echo "NOTE wine did not start $(basename "$1") (exit $rc, no output); started again"
    wine_run "$t" "$@" >"$out" 2>&1
    rc=$?
  fi
  return "$rc"
}
# The Windows name of a Linux path (wine maps drive Z: to /).
winpath() { local p="${1//\//\\}"; printf 'Z:%s' "$p"; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# free_port [COUNT]: a loopback port that nothing listens on, nor on the
# COUNT-1 after it (servers that step on), below the range the system hands
# out for outgoing connections, so that no client of anything else on the
# machine takes it before the server binds it.
ephemeral_low="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
free_port() {
  local count="${1:-1}" p i k busy
  for i in $(seq 1 200); do
    p=$((20000 + (RANDOM * 32768 + RANDOM) % (ephemeral_low - 20000 - count)))
    busy=0
    for k in $(seq 0 $((count - 1))); do
      if listening $((p + k)); then busy=1; break; fi
    done
    [ "$busy" = 0 ] && { echo "$p"; return 0; }
  done
  return 1
}

# wait_for [SECONDS] command...: polls the command until it succeeds (true)
# or the time (default 60 s) is up.
wait_for() {
  local secs=60 i
  if [[ "$1" =~ ^[0-9]+$ ]]; then
    secs="$1"
    shift
  fi
  for i in $(seq 1 $((secs * 5))); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
# wait_gone PID [SECONDS]: waits (default 60 s) for a background process to end.
wait_gone() {
  local i
  for i in $(seq 1 $((${2:-60} * 5))); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.2
  done
  return 1
}

# agent_key INSTALLATION SERVER_URL REGFILE: the agent's installation in the
# registry (the client key, 32-bit view): UpgradesFolder, IniFile and Install
# Path below the Linux folder INSTALLATION, and the update server; REGFILE is
# the scratch file for regedit.
agent_key() {
  local b
  b="$(winpath "$1")"
  b="${b//\\/\\\\}"
  {
    printf '\xff\xfe'
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Nexarel\\ИСС КОРВИНА\\Client]\r\n"UpgradesFolder"="%s\\\\upgrades\\\\"\r\n"IniFile"="%s\\\\etc\\\\nxupd.ini"\r\n"Install Path"="%s\\\\install\\\\"\r\n"UpdateServer"="%s"\r\n' \
      "$b" "$b" "$b" "$2" | iconv -f UTF-8 -t UTF-16LE
  } >"$3"
  quiet wine_run 60 regedit /S "$(winpath "$3")"
}
