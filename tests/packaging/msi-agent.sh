#!/usr/bin/env bash
# Installs the update agent's Windows installer package under wine64, in a
# fresh prefix, as an administrator would, and removes it again:
#  - msiexec /i ... /qn with UPGRADESFOLDER, SETTINGSFILE, CLIENTPATH and
#    UPDATESERVER installs silently; the programs are in Program Files;
#  - those four registry values are in the 32-bit view, none in the 64-bit one;
#  - the service LexoraUpdSvc is registered as the agent's -INSTALL registers
#    it (display name, own process, automatic start, normal error control,
#    the program's path without arguments, local system), gets its rights
#    (the package's sc sdset ran) and runs; the
#    running service has found its upgrades folder through the registry (it
#    creates the control file there);
#  - command 255 written into the control file by the installed
#    nxupd-config.exe makes the installed service fetch a published update
#    from a loopback nginx named by
#    UPDATESERVER into the upgrades folder (needs nginx and the Linux
#    nxupd-publish, build/release; skipped without them);
#  - Start menu and Startup entries of the tray program exist;
#  - a package of the same version with another product code replaces the
#    installation (major upgrade) and keeps the values given before; the
#    UPDATEKEYS and UPDATECAFILE given to it become UpdateKeys and UpdateCaFile;
#  - msiexec /x ... /qn removes programs, service, registry values and menu
#    entries, and leaves the upgrades folder and the settings file;
#  - without properties the values name folders under C:\ProgramData, which
#    are created, with the default settings file written by the installer,
#    and are left by msiexec /x with that file; no UpdateServer, UpdateKeys
#    or UpdateCaFile is written unless given.
# Prints one PASS or FAIL line per check; exit code 1 when any check fails.
#
#   scripts/package-msi.sh --arch x86_64 && tests/packaging/msi-agent.sh [package.msi]
#     (default package: dist/msi/x86_64/nexarel-agent-*.msi; this machine runs
#     no 32-bit code, so the package around the x86_64 build is the one tested)
#     NXR_KEEP_TEMP=1  keep the temporary folder (prefix, msiexec logs)
set -uo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$repo"

msi="${1:-$(ls dist/msi/x86_64/nexarel-agent-*.msi 2>/dev/null | head -1)}"
if [ -z "$msi" ] || [ ! -f "$msi" ]; then
  echo "FAIL setup: no dist/msi/x86_64/nexarel-agent-*.msi (scripts/package-msi.sh --arch x86_64, once the agent's programs are built)"
  exit 1
fi
for tool in msibuild msiinfo; do
  command -v "$tool" >/dev/null || { echo "FAIL setup: $tool is missing (run scripts/setup.sh)"; exit 1; }
done

. "$repo/tests/packaging/wine-msi-lib.sh"
start_prefix

agentdir="$c/Program Files (x86)/Nexarel/NXUpdApp"
svckey='HKLM\System\CurrentControlSet\Services\LexoraUpdSvc'
programs=(NXUpdApp.exe nxupd-config.exe INSTALL.txt)
if msiinfo export "$msi" File | grep -q 'nxupd-pass\.exe'; then programs+=(nxupd-pass.exe); fi

# A second package: the same one with a product code and package code of its
# own, as a rebuild of the same version has.
cp "$msi" "$work/agent.msi"
cp "$msi" "$work/agent-rebuilt.msi"
new_guid() { python3 -c 'import uuid; print("{%s}" % str(uuid.uuid4()).upper())'; }
msibuild "$work/agent-rebuilt.msi" -q "UPDATE \`Property\` SET \`Value\` = '$(new_guid)' WHERE \`Property\` = 'ProductCode'"
product_name="$(msiinfo export "$msi" Property | sed -n 's/^ProductName\t\(.*\)\r$/\1/p')"
msibuild "$work/agent-rebuilt.msi" -s "$product_name" "Nexarel" "Intel;1049" "$(new_guid)"

# Agent values as reg prints them: "name<TAB>data" for every value of the key,
# under the 32-bit view (Wow6432Node) or the 64-bit one.
agent_values() {  # 32|64
  local key='HKLM\Software\Nexarel'
  [ "$1" = 32 ] && key='HKLM\Software\Wow6432Node\Nexarel'
  reg_query "$key" /s | awk '
    /^HKEY/ { inclient = ($0 ~ /\\Client$/); next }
    inclient && /^    [^ ].*    REG_/ {
      line = substr($0, 5); i = index(line, "    REG_"); name = substr(line, 1, i - 1)
      rest = substr(line, i + 4); j = index(rest, "    "); data = (j ? substr(rest, j + 4) : "")
      print name "\t" data }'
}
has_value() { grep -qxF "$2	$3" "$1"; }  # file name data
all_programs() { local p; for p in "${programs[@]}"; do [ -f "$agentdir/$p" ] || return 1; done; }
no_programs() { local p; for p in "${programs[@]}"; do [ ! -e "$agentdir/$p" ] || return 1; done; }
running() { [ "$(service_state LexoraUpdSvc)" = 4 ]; }
gone() { ! service_known LexoraUpdSvc; }

# ---- an update site on loopback: update 17, published ------------------------------
# (automatic passes off in the settings below: only the test's command starts one)
inst="$work/corvina"
mkdir -p "$inst/upgrades" "$inst/etc" "$inst/client"
printf '[AutoUpdate]\r\nenabled=0\r\n[AutoUpdateApp]\r\nenabled=0\r\n' >"$inst/etc/agent.ini"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<root><updateInfo><row id="1"/></updateInfo></root>\n' \
  >"$inst/upgrades/dbstate.xml"
port="$(free_port 3)" || { fail "a free loopback port"; exit 1; }
publish="$repo/build/release/tools/nxupd-publish/nxupd-publish"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
site=""
if [ -x "$publish" ] && [ -x "$nginx_bin" ]; then
  # nginx's workers may run as another user: the site's folders readable by all.
  chmod 755 "$work"
  site="$work/site"
  mkdir -p "$site/tmp" "$site/upd"
  head -c 300000 /dev/urandom >"$site/upd/base_17.dat"
  timeout 60 "$publish" --out "$site/www" --base-url "http://127.0.0.1:$port" --file "$site/upd/base_17.dat" \
    --id 17 --descr "Обновление 17" --updver 2 --part-size 65536 >"$work/publish.log" 2>&1 ||
    { sed 's/^/  publish: /' "$work/publish.log"; fail "nxupd-publish publishes the update"; }
  chmod -R a+rX "$site"
  cat >"$site/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $site/nginx.pid;
error_log $site/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $site/tmp;
  proxy_temp_path $site/tmp;
  fastcgi_temp_path $site/tmp;
  uwsgi_temp_path $site/tmp;
  scgi_temp_path $site/tmp;
  server { listen 127.0.0.1:$port; root $site/www; }
}
EOF
  timeout -k 5 1200 "$nginx_bin" -c "$site/nginx.conf" -p "$site" 2>/dev/null &
  bg_pids+=($!)
  site_up() { listening "$port"; }
  eventually site_up || fail "nginx serves the update site on 127.0.0.1:$port"
fi

# ---- install with every value given -----------------------------------------------
w_upg="$(winpath "$inst/upgrades")\\"
w_ini="$(winpath "$inst/etc/agent.ini")"
w_client="$(winpath "$inst/client")\\"
w_server="127.0.0.1:$port"
wine_run 600 msiexec /i "$(winpath "$work/agent.msi")" /qn /l*v "$(winpath "$work/install.log")" \
  UPGRADESFOLDER="$w_upg" SETTINGSFILE="$w_ini" CLIENTPATH="$w_client" UPDATESERVER="$w_server" \
  >/dev/null 2>&1
check "msiexec /i installs the agent silently: ${programs[*]} in Program Files" all_programs

agent_values 32 >"$work/values32.txt"
agent_values 64 >"$work/values64.txt"
check "UpgradesFolder = the given folder (32-bit view)" has_value "$work/values32.txt" UpgradesFolder "$w_upg"
check "IniFile = the given settings file" has_value "$work/values32.txt" IniFile "$w_ini"
check "Install Path = the given client folder" has_value "$work/values32.txt" "Install Path" "$w_client"
check "UpdateServer = the given server" has_value "$work/values32.txt" UpdateServer "$w_server"
check "no agent value in the 64-bit view" test ! -s "$work/values64.txt"

reg_query "$svckey" >"$work/service.txt"
svc_value() { sed -n "s/^ *$1 \{1,\}REG_[A-Z_]* \{1,\}//p" "$work/service.txt" | head -1; }
check "service LexoraUpdSvc registered" service_known LexoraUpdSvc
check "display name \"Nexarel Загрузка обновлений\"" test "$(svc_value DisplayName)" = "Nexarel Загрузка обновлений"
check "own process (Type 0x10)" test "$(svc_value Type)" = 0x10
check "automatic start (Start 0x2)" test "$(svc_value Start)" = 0x2
check "normal error control (ErrorControl 0x1)" test "$(svc_value ErrorControl)" = 0x1
# The path alone, as the agent's -INSTALL registers it (quoted; wine's msiexec
# writes it without the quotes).
image_path_ok() {
  local p
  p="$(svc_value ImagePath)"
  [ "$p" = '"C:\Program Files (x86)\Nexarel\NXUpdApp\NXUpdApp.exe"' ] ||
    [ "$p" = 'C:\Program Files (x86)\Nexarel\NXUpdApp\NXUpdApp.exe' ]
}
check "program: the path of NXUpdApp.exe in Program Files, no arguments" image_path_ok
check "local system account" test "$(svc_value ObjectName)" = LocalSystem
check "the package gave the service its rights (sc sdset, as SYSTEM, before the start)" \
  action_succeeded "$work/install.log" ServiceRights
check "... the rights -INSTALL gives" rights_as_install "$msi" LexoraUpdSvc
grep -qE '^ +(Type|Start|ErrorControl|ImagePath|ObjectName) ' "$work/service.txt" || sed 's/^/  service: /' "$work/service.txt"
check "the service was started by the installation" eventually running
control_file_made() { [ "$(od -An -tx1 "$inst/upgrades/downloadcomm.log" 2>/dev/null | tr -d ' \n')" = 00000000000000000000 ]; }
check "the running service found the upgrades folder through the registry (control file of 10 zero bytes)" \
  eventually control_file_made
if [ -n "$site" ]; then
  # The command through the control file, as other programs give it (wine's
  # sc has no "control"); nxupd-config.exe finds the file through the registry.
  wine_run 60 "$agentdir/nxupd-config.exe" command 255 >"$work/control.txt" 2>&1
  # A whole pass with the production pauses (10 s between steps): up to 240 s.
  arrived() { cmp -s "$site/upd/base_17.dat" "$inst/upgrades/base_17.dat"; }
  slowly() { local i; for i in $(seq 1 120); do "$@" && return 0; sleep 2; done; return 1; }
  check "command 255 in the control file: the service fetches update 17 from UPDATESERVER" \
    slowly arrived
  arrived || { sed 's/^/  nxupd-config: /' "$work/control.txt"; ls -la "$inst/upgrades" | sed 's/^/  upgrades: /'; }
else
  echo "SKIP an update pass of the installed service: needs nginx and $publish"
fi
check "Start menu entry of the tray program" menu_links "Nexarel ИСС Корвина" "*бновлений*"
check "the tray program starts at every user's logon" menu_links "St[a]rt[Uu]p" "*бновлений*"

# ---- a rebuilt package replaces the installation and keeps the values ----------------
# (The keys of signed updates only now: the site above is unsigned.)
w_keys="ERERERERERERERERERERERERERERERERERERERERERE="
w_cafile='C:\certs\org-ca.pem'
wine_run 600 msiexec /i "$(winpath "$work/agent-rebuilt.msi")" /qn /l*v "$(winpath "$work/upgrade.log")" \
  UPDATEKEYS="$w_keys" UPDATECAFILE="$w_cafile" >/dev/null 2>&1
agent_values 32 >"$work/values-upgraded.txt"
check "after the major upgrade the programs are there" all_programs
check "UpdateKeys = the UPDATEKEYS given to the upgrade" has_value "$work/values-upgraded.txt" UpdateKeys "$w_keys"
check "UpdateCaFile = the UPDATECAFILE given to the upgrade" has_value "$work/values-upgraded.txt" UpdateCaFile "$w_cafile"
check "the values given at the first installation are kept" \
  sh -c "has() { grep -qxF \"\$1\" '$work/values-upgraded.txt'; }
         has 'UpgradesFolder	$w_upg' && has 'IniFile	$w_ini' && has 'Install Path	$w_client' && has 'UpdateServer	$w_server'"
products() { reg_query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s; reg_query 'HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall' /s; }
check "one installed product after the upgrade" test "$(products | grep -c 'DisplayName .*загрузка обновлений')" = 1
check "the service runs after the upgrade" eventually running

# ---- removal ---------------------------------------------------------------------------
printf 'kept' >"$inst/upgrades/marker.dat"
wine_run 600 msiexec /x "$(winpath "$work/agent-rebuilt.msi")" /qn /l*v "$(winpath "$work/remove.log")" >/dev/null 2>&1
check "msiexec /x removes the programs" no_programs
check "msiexec /x removes the service" eventually gone
agent_values 32 >"$work/values-removed.txt"
check "msiexec /x removes the registry values" test ! -s "$work/values-removed.txt"
check "msiexec /x removes the menu and Startup entries" \
  sh -c "! find '$c' \( -path '*/Start Menu/Programs/Nexarel*' -o -ipath '*/Startup/*бновлений*' \) -name '*.lnk' | grep -q ."
check "msiexec /x keeps the upgrades folder with what it holds, and the settings file" \
  test -f "$inst/upgrades/marker.dat" -a -f "$inst/upgrades/downloadcomm.log" -a -f "$inst/etc/agent.ini"

# ---- defaults ----------------------------------------------------------------------------
wine_run 600 msiexec /i "$(winpath "$work/agent.msi")" /qn /l*v "$(winpath "$work/install-defaults.log")" \
  >/dev/null 2>&1
agent_values 32 >"$work/values-defaults.txt"
check "default UpgradesFolder C:\\ProgramData\\NXR\\Upgrades\\" \
  has_value "$work/values-defaults.txt" UpgradesFolder 'C:\ProgramData\NXR\Upgrades\'
check "default IniFile C:\\ProgramData\\NXR\\NXUpdApp\\NXUpdApp.ini" \
  has_value "$work/values-defaults.txt" IniFile 'C:\ProgramData\NXR\NXUpdApp\NXUpdApp.ini'
check "default Install Path C:\\Program Files (x86)\\Nexarel\\Corvina\\" \
  has_value "$work/values-defaults.txt" "Install Path" 'C:\Program Files (x86)\Nexarel\Corvina\'
check "no UpdateServer, UpdateKeys or UpdateCaFile value unless given" \
  sh -c "! grep -qE '^(UpdateServer|UpdateKeys|UpdateCaFile)	' '$work/values-defaults.txt'"
check "the default folders are created" test -d "$c/ProgramData/NXR/Upgrades" -a -d "$c/ProgramData/NXR/NXUpdApp"
check "the installer writes the default settings file (the administrators' own)" \
  grep -q '^\[ProxyParams\]' "$c/ProgramData/NXR/NXUpdApp/NXUpdApp.ini"
wine_run 600 msiexec /x "$(winpath "$work/agent.msi")" /qn >/dev/null 2>&1
check "msiexec /x removes the programs and leaves the default folders" \
  sh -c "test ! -e '$agentdir/NXUpdApp.exe' -a -d '$c/ProgramData/NXR/Upgrades' -a -d '$c/ProgramData/NXR/NXUpdApp'"
check "msiexec /x leaves the default settings file" test -f "$c/ProgramData/NXR/NXUpdApp/NXUpdApp.ini"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
