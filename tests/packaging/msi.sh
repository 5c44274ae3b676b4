#!/usr/bin/env bash
# Installs the server's Windows installer package under wine64, in a fresh
# prefix, as an administrator would, and removes it again:
#  - msiexec /i ... /qn with the folders given as properties (DATA, USERS,
#    INIFILE) installs silently; the programs are in Program Files;
#  - the registry values (32-bit view) name those folders;
#  - the service NXLexoraServiceUA is registered with its display name,
#    automatic start, and runs; lexora-client.exe info answers with state 89;
#  - a Start menu entry exists;
#  - msiexec /x ... /qn removes programs, service and registry values, and
#    leaves the data folders with what they hold.
# With the agent's package: installs it too (UPGRADESFOLDER), checks the
# service LexoraUpdSvc, its registry values, Start menu and Startup entries,
# and removes it.
# Tests the packages around the x86_64 build (dist/msi/x86_64, made by
# scripts/package-msi.sh); this machine runs no 32-bit code.
# Prints one PASS or FAIL line per check; exit code 1 when any check fails.
#
#   scripts/package-msi.sh && tests/packaging/msi.sh
#     NXR_KEEP_TEMP=1  keep the temporary folder (prefix, msiexec logs)
set -uo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$repo"

server_msi="$(ls dist/msi/x86_64/nexarel-server-*.msi 2>/dev/null | head -1)"
agent_msi="$(ls dist/msi/x86_64/nexarel-agent-*.msi 2>/dev/null | head -1)"
client="$repo/build/release/tools/lexora-client/lexora-client"
if [ -z "$server_msi" ]; then
  echo "FAIL setup: no dist/msi/x86_64/nexarel-server-*.msi (run scripts/package-msi.sh)"
  exit 1
fi
if [ ! -x "$client" ]; then
  echo "FAIL setup: $client is missing (scripts/build.sh release lexora-client)"
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/nxr-msi-test.XXXXXX")"
export WINEPREFIX="$work/prefix"
wineserver=/usr/lib/wine/wineserver
command -v "$wineserver" >/dev/null 2>&1 || wineserver=wineserver

passed=0
failed=0
pass() { echo "PASS $*"; passed=$((passed + 1)); }
fail() { echo "FAIL $*"; failed=$((failed + 1)); }
check() {
  local name="$1"
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

bg_pids=()
cleanup() {
  local status=$? pid
  for pid in "${bg_pids[@]}"; do kill "$pid" 2>/dev/null; done
  timeout 30 "$wineserver" -k 2>/dev/null
  timeout 30 "$wineserver" -w 2>/dev/null
  for pid in "${bg_pids[@]}"; do wait "$pid" 2>/dev/null; done
  exec 7>&- 2>/dev/null
  if [ "${NXR_KEEP_TEMP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

wine_run() {  # seconds program args...
  local t="$1"
  shift
  timeout -k 5 "$t" "$repo/scripts/wine-run.sh" "$@"
}
winpath() { local p="${1//\//\\}"; printf 'Z:%s' "$p"; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p i
  for i in $(seq 1 200); do
    p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    listening "$p" || listening $((p + 1)) || listening $((p + 2)) || { echo "$p"; return 0; }
  done
  return 1
}
# Polls until the condition holds (true) or 30 tries have failed; each try of
# a wine program takes its own bounded time.
eventually() {
  local i
  for i in $(seq 1 30); do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}
# Registry text as wine's reg prints it (the console's code page, 866), in UTF-8.
reg_query() { wine_run 60 reg query "$@" 2>/dev/null | iconv -f CP866 -t UTF-8 | tr -d '\r'; }
reg_value() {  # key value-name: the value's data
  reg_query "$1" | sed -n "s/^ *$2 \{1,\}REG_[A-Z_]* \{1,\}//p" | head -1
}
service_state() { wine_run 60 sc query "$1" 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p'; }
service_known() { wine_run 60 sc query "$1" >/dev/null 2>&1; }

echo "== wine prefix: $WINEPREFIX"
if ! wine_run 300 cmd /c ver >/dev/null 2>&1; then
  fail "wine starts a program in the prefix"
  exit 1
fi
# An ordinary process that lives as long as the run: it keeps wine's server
# (and with it the service manager and its services) up between the calls.
mkfifo "$work/keeper"
exec 7<>"$work/keeper"
timeout -k 5 1500 "$repo/scripts/wine-run.sh" cmd /c "set /p x=" <"$work/keeper" >/dev/null 2>&1 &
bg_pids+=($!)

c="$WINEPREFIX/drive_c"
progdir="$c/Program Files (x86)/Nexarel/Lexora"
key32='HKLM\Software\Wow6432Node\Nexarel'
srvkey="$key32\\ИСС КОРВИНА"

# ---- server: install with the folders given on the command line ----------------
inst="$work/corvina"
mkdir -p "$inst/data" "$inst/users" "$inst/etc"
port="$(free_port)" || { fail "a free loopback port"; exit 1; }
printf '[TCP]\r\nPORT=%s\r\nBind=127.0.0.1\r\n[DB]\r\nDBFILE=\\\\server\\base\r\n' "$port" >"$inst/etc/Lexorium.ini"
printf '[Main]\r\nA=1\r\n' >"$inst/data/PROJECTS.INI"
printf 'profile' >"$inst/users/EmptyUser.str"
cp "$server_msi" "$work/server.msi"
wine_run 600 msiexec /i "$(winpath "$work/server.msi")" /qn /l*v "$(winpath "$work/install.log")" \
  DATA="$(winpath "$inst/data")\\" USERS="$(winpath "$inst/users")\\" INIFILE="$(winpath "$inst/etc/Lexorium.ini")" \
  >/dev/null 2>&1
check "msiexec /i installs the server silently (exit code $?)" test -f "$progdir/SvcLexora.exe"
check "programs in Program Files: SvcLexora.exe AppLexora.exe lexora-client.exe INSTALL.txt" \
  test -f "$progdir/SvcLexora.exe" -a -f "$progdir/AppLexora.exe" -a -f "$progdir/lexora-client.exe" -a -f "$progdir/INSTALL.txt"

reg_query "$key32" /s >"$work/reg-server.txt"
win_inst="$(winpath "$inst")"
check "registry Data names the given folder (32-bit view)" \
  grep -qxF "    Data    REG_SZ    $win_inst\\data\\" "$work/reg-server.txt"
check "registry Users names the given folder" \
  grep -qxF "    Users    REG_SZ    $win_inst\\users\\" "$work/reg-server.txt"
check "registry ini names the given settings file" \
  grep -qxF "    ini    REG_SZ    $win_inst\\etc\\Lexorium.ini" "$work/reg-server.txt"
check "the values are under SOFTWARE\\Nexarel\\ИСС КОРВИНА" \
  grep -qF 'Nexarel\ИСС КОРВИНА' "$work/reg-server.txt"

svckey='HKLM\System\CurrentControlSet\Services\NXLexoraServiceUA'
reg_query "$svckey" >"$work/reg-service.txt"
check "service NXLexoraServiceUA registered" service_known NXLexoraServiceUA
check "display name \"Nexarel ИСС Корвина\"" grep -qE '^ +DisplayName +REG_SZ +Nexarel ИСС Корвина$' "$work/reg-service.txt"
check "automatic start" grep -qE '^ +Start +REG_DWORD +0x2$' "$work/reg-service.txt"
check "program SvcLexora.exe in Program Files" grep -qE '^ +ImagePath +REG_(EXPAND_)?SZ +.*Program Files \(x86\)\\Nexarel\\Lexora\\SvcLexora\.exe' "$work/reg-service.txt"
running() { [ "$(service_state NXLexoraServiceUA)" = 4 ]; }
check "the service was started by the installation" eventually running
answers() { wine_run 30 "$progdir/lexora-client.exe" -H 127.0.0.1 -p "$port" -t 5000 info >"$work/info.txt" 2>&1; }
check "lexora-client.exe info answers the installed service" eventually answers
check "state code 89 (the installed folders and settings file are sound)" \
  grep -qE '^state code: *89' <(tr -d '\r' <"$work/info.txt")
grep -qE '^state code: *89' <(tr -d '\r' <"$work/info.txt") || {
  sed 's/^/  client: /' "$work/info.txt"
  command -v ss >/dev/null && ss -ltnp 2>/dev/null | grep -i 'svclexora' | sed 's/^/  listening: /'
}
check "the Linux lexora-client sees run state 1" \
  sh -c "'$client' -H 127.0.0.1 -p $port -t 5000 info | grep -qE '^run state: *1'"
# Start menu and Startup entries: Windows puts a per-machine installation's in
# the all-users folders; wine puts them in the installing user's.
menu_links() {  # folder-below-Programs name-pattern
  find "$c/ProgramData/Microsoft/Windows/Start Menu/Programs" "$c/users" -path "*/Start Menu/Programs/$1/$2.lnk" 2>/dev/null | grep -q .
}
check "Start menu entry" menu_links "Nexarel ИСС Корвина" "*"

# ---- agent ------------------------------------------------------------------------
if [ -n "$agent_msi" ]; then
  agentdir="$c/Program Files (x86)/Nexarel/NXUpdApp"
  mkdir -p "$work/upgrades"
  cp "$agent_msi" "$work/agent.msi"
  wine_run 600 msiexec /i "$(winpath "$work/agent.msi")" /qn /l*v "$(winpath "$work/agent-install.log")" \
    UPGRADESFOLDER="$(winpath "$work/upgrades")\\" >/dev/null 2>&1
  check "msiexec /i installs the agent silently" \
    test -f "$agentdir/NXUpdApp.exe" -a -f "$agentdir/nxupd-pass.exe" -a -f "$agentdir/nxupd-config.exe"
  reg_query "$key32" /s >"$work/reg-agent.txt"
  check "registry UpgradesFolder names the given folder" \
    grep -qxF "    UpgradesFolder    REG_SZ    $(winpath "$work/upgrades")\\" "$work/reg-agent.txt"
  check "registry IniFile defaults to the common data folder" \
    grep -qE '^ +IniFile +REG_SZ +C:\\ProgramData\\NXR\\NXUpdApp\\NXUpdApp\.ini$' "$work/reg-agent.txt"
  check "registry Install Path is set" grep -qE '^ +Install Path +REG_SZ +.+' "$work/reg-agent.txt"
  reg_query 'HKLM\System\CurrentControlSet\Services\LexoraUpdSvc' >"$work/reg-agent-service.txt"
  check "service LexoraUpdSvc registered" service_known LexoraUpdSvc
  check "display name \"Nexarel Загрузка обновлений\"" \
    grep -qE '^ +DisplayName +REG_SZ +Nexarel Загрузка обновлений$' "$work/reg-agent-service.txt"
  check "LexoraUpdSvc starts automatically" grep -qE '^ +Start +REG_DWORD +0x2$' "$work/reg-agent-service.txt"
  check "Start menu entry of the tray program" menu_links "Nexarel ИСС Корвина" "*бновлений*"
  check "the tray program starts at every user's logon" menu_links "St[a]rt[Uu]p" "*бновлений*"
  wine_run 600 msiexec /x "$(winpath "$work/agent.msi")" /qn >/dev/null 2>&1
  check "msiexec /x removes the agent's programs" test ! -e "$agentdir/NXUpdApp.exe"
  check "msiexec /x removes LexoraUpdSvc" sh -c "! timeout 60 '$repo/scripts/wine-run.sh' sc query LexoraUpdSvc >/dev/null 2>&1"
  check "msiexec /x keeps the upgrades folder" test -d "$work/upgrades"
else
  echo "SKIP the agent's package: not in dist/msi/x86_64 (its programs are not built yet)"
fi

# ---- server: removal -----------------------------------------------------------------
wine_run 600 msiexec /x "$(winpath "$work/server.msi")" /qn /l*v "$(winpath "$work/remove.log")" >/dev/null 2>&1
check "msiexec /x removes the programs" test ! -e "$progdir/SvcLexora.exe" -a ! -e "$progdir/lexora-client.exe"
check "msiexec /x removes the service" sh -c "! timeout 60 '$repo/scripts/wine-run.sh' sc query NXLexoraServiceUA >/dev/null 2>&1"
silent() { ! listening "$port"; }
check "the service's process has ended" eventually silent
reg_query "$key32" /s >"$work/reg-after.txt"
check "msiexec /x removes the registry values" sh -c "! grep -qE '^ +(Data|Users|ini) +REG_SZ' '$work/reg-after.txt'"
check "msiexec /x keeps the data and users folders with what they hold" \
  test -f "$inst/data/PROJECTS.INI" -a -f "$inst/users/EmptyUser.str" -a -f "$inst/etc/Lexorium.ini"
check "msiexec /x removes the Start menu entry" sh -c "! find '$c' -path '*/Start Menu/Programs/Nexarel*' -name '*.lnk' | grep -q ."

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
