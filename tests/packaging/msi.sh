#!/usr/bin/env bash
# Installs the server's Windows installer package under wine64, in a fresh
# prefix, as an administrator would, and removes it again:
#  - msiexec /i ... /qn with the folders given as properties (DATA, USERS,
#    INIFILE) installs silently; the programs are in Program Files;
#  - the registry values (32-bit view) name those folders;
#  - the service NXLexoraServiceUA is registered with its display name,
#    automatic start and its rights (the package's sc sdset ran), and runs;
#    lexora-client.exe info answers with state 89;
#  - a Start menu entry exists;
#  - msiexec /x ... /qn removes programs, service and registry values, and
#    leaves the data folders with what they hold;
#  - installed without properties, the values name the default folders and
#    settings file under C:\ProgramData\NXR\Lexora.
# Then, when the agent's package is there, runs tests/packaging/msi-agent.sh
# on it (a prefix of its own) and counts its checks with these.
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

. "$repo/tests/packaging/wine-msi-lib.sh"
start_prefix

progdir="$c/Program Files (x86)/Nexarel/Lexora"
key32='HKLM\Software\Wow6432Node\Nexarel'
srvkey="$key32\\ИСС КОРВИНА"

# ---- server: install with the folders given on the command line ----------------
inst="$work/corvina"
mkdir -p "$inst/data" "$inst/users" "$inst/etc"
port="$(free_port 3)" || { fail "a free loopback port"; exit 1; }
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
check "the package gave the service its rights (sc sdset, as SYSTEM, before the start)" \
  action_succeeded "$work/install.log" ServiceRights
check "... the rights -INSTALL gives" rights_as_install "$server_msi" NXLexoraServiceUA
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
check "Start menu entry" menu_links "Nexarel ИСС Корвина" "*"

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

# ---- server: defaults --------------------------------------------------------------------
wine_run 600 msiexec /i "$(winpath "$work/server.msi")" /qn /l*v "$(winpath "$work/install-defaults.log")" >/dev/null 2>&1
reg_query "$key32" /s >"$work/reg-defaults.txt"
check "without properties: ini is C:\ProgramData\NXR\Lexora\Lexorium.ini" \
  grep -qxF '    ini    REG_SZ    C:\ProgramData\NXR\Lexora\Lexorium.ini' "$work/reg-defaults.txt"
check "without properties: Data and Users under C:\ProgramData\NXR\Lexora, created" \
  sh -c "grep -qxF '    Data    REG_SZ    C:\\ProgramData\\NXR\\Lexora\\Data\\' '$work/reg-defaults.txt' &&
         grep -qxF '    Users    REG_SZ    C:\\ProgramData\\NXR\\Lexora\\Users\\' '$work/reg-defaults.txt' &&
         test -d '$c/ProgramData/NXR/Lexora/Data' -a -d '$c/ProgramData/NXR/Lexora/Users'"
wine_run 600 msiexec /x "$(winpath "$work/server.msi")" /qn >/dev/null 2>&1
check "msiexec /x of the default installation removes the programs" test ! -e "$progdir/SvcLexora.exe"

# ---- agent: its own test, in a prefix of its own ------------------------------------
if [ -n "$agent_msi" ]; then
  echo "== the agent's package: tests/packaging/msi-agent.sh"
  "$repo/tests/packaging/msi-agent.sh" "$agent_msi" >"$work/agent.txt" 2>&1
  cat "$work/agent.txt"
  passed=$((passed + $(grep -c '^PASS ' "$work/agent.txt")))
  failed=$((failed + $(grep -c '^FAIL ' "$work/agent.txt")))
  sed -n '$p' "$work/agent.txt" | grep -qE '^[0-9]+ passed, 0 failed$' || grep -q '^FAIL ' "$work/agent.txt" ||
    fail "tests/packaging/msi-agent.sh ran to its end"
else
  echo "SKIP the agent's package: not in dist/msi/x86_64 (its programs are not built yet)"
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
