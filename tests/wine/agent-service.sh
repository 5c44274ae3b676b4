#!/usr/bin/env bash
# Integration test of the update agent's service shape under wine64, against
# update sites that nginx serves on loopback on the Linux side:
#  - NXUpdApp.exe -INSTALL -SILENT registers the service "LexoraUpdSvc" (its
#    settings read back from the registry), started by hand it only writes
#    an event-log entry (seen in wine's trace of the event log) and ends;
#  - started through the service manager, command 255 in the control file runs
#    a pass: the update file arrives whole, with its .md5, download state 2 and
#    the upgrade command file; names in the manifest that would leave the
#    folders (look-alike characters, device names) are not followed;
#  - custom code 254 through the service manager stops a slow pass (state 3);
#  - pause, continue, stop;
#  - with a key of signed updates, the trust state folder at its fixed place
#    under the common application data, whatever the settings file;
#  - -UNINSTALL.
# Prints one PASS or FAIL line per check; exit code 1 when any check fails.
#
#   tests/wine/agent-service.sh
#     NXR_WIN_BUILD    x86_64 Windows build folder (default build/win64)
#     NXR_LINUX_BUILD  Linux build folder with nxupd-publish (default build/release)
#     WINEPREFIX       a prepared prefix, its server started with
#                      scripts/wine-run.sh --start-server; by default a fresh
#                      one in the temporary folder, removed at the end
#     NXR_KEEP_TEMP=1  keep the temporary folder (logs, installation)
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=tests/wine/lib.sh
source "$root/tests/wine/lib.sh"
win_build="${NXR_WIN_BUILD:-$root/build/win64}"
lin_build="${NXR_LINUX_BUILD:-$root/build/release}"

app_win="$win_build/agent/app/NXUpdApp.exe"
config_win="$win_build/tools/nxupd-config/nxupd-config.exe"
client_win="$win_build/tools/lexora-client/lexora-client.exe"
publish="$lin_build/tools/nxupd-publish/nxupd-publish"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
for f in "$app_win" "$config_win" "$client_win" "$publish" "$nginx_bin"; do
  if [ ! -f "$f" ]; then
    echo "FAIL setup: $f is missing (build the win64 preset and: scripts/build.sh release nxupd-publish)"
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/nxr-wine-agent.XXXXXX")"
chmod 755 "$work"
own_prefix=0
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX="$work/prefix"
  own_prefix=1
fi
svc_name=LexoraUpdSvc


bg_pids=()
installed=0
cleanup() {
  local status=$? pid
  if [ "$installed" = 1 ]; then
    wine_run 90 "$client_win" service stop --name "$svc_name" >/dev/null 2>&1
    wine_run 60 "$app_win" -UNINSTALL -SILENT >/dev/null 2>&1
  fi
  for pid in "${bg_pids[@]}"; do kill "$pid" 2>/dev/null; done
  if [ "$own_prefix" = 1 ]; then
    timeout 30 "$wineserver" -k 2>/dev/null
    timeout 30 "$wineserver" -w 2>/dev/null
  fi
  for pid in "${bg_pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ "${NXR_KEEP_TEMP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The download state record's first field (little-endian 32-bit), or "none".
state_of() {
  local f="$inst/upgrades/downloadstate.log"
  [ -f "$f" ] && [ "$(stat -c %s "$f")" -ge 4 ] || { echo none; return; }
  od -An -t d4 -N4 "$f" | tr -d ' '
}
state_is() { test "$(state_of)" = "$1"; }
# lexora-client.exe service ARGS under wine: sets svc_out and svc_rc.
svc() {
  wine_call 90 "$work/svc.out" "$client_win" service "$@" --name "$svc_name"
  svc_rc=$?
  svc_out="$(tr -d '\r' <"$work/svc.out" | tr '\n' ' ')"
}
svc_state() {
  wine_run 60 sc query "$svc_name" 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'
}
state_now_is() { test "$(svc_state)" = "$1"; }
# Writes a command into the control file as another program of the
# installation would (through nxupd-config.exe, which finds the file through
# the registry).
# wine_call: a call that wine failed to start (no output, an exit code) is
# made once more, so that the command is not lost to wine.
control() { wine_call 60 "$work/control.out" "$config_win" command "$1" --user 'WINE\tester'; }

# ---- update sites -------------------------------------------------------------
# www/fast: update 17 (whole), and updates whose names must not leave the
# folders; www/slow: update 18, served slowly, for the stop.
inst="$work/inst"
mkdir -p "$inst/upgrades" "$inst/etc" "$inst/install/Client" "$work/src" "$work/site/tmp"
fast_port="$(free_port)" || { fail "a free loopback port"; exit 1; }
slow_port="$(free_port)" || { fail "a free loopback port"; exit 1; }
while [ "$slow_port" = "$fast_port" ]; do slow_port="$(free_port)"; done
head -c 300000 /dev/urandom >"$work/src/base_17.dat"
head -c 600000 /dev/urandom >"$work/src/base_18.dat"
head -c 2000 /dev/urandom >"$work/src/evil.dat"
publish_one() {  # out-folder port id file [--name NAME]
  local out="$1" port="$2" id="$3" file="$4"
  shift 4
  timeout 120 "$publish" --out "$out" --base-url "http://127.0.0.1:$port" --file "$file" --id "$id" \
    --descr "Обновление $id" --updver 2 --part-size 65536 "$@" >>"$work/publish.log" 2>&1
}
check "update 17 published" publish_one "$work/site/fast" "$fast_port" 17 "$work/src/base_17.dat"
check "update 18 published" publish_one "$work/site/slow" "$slow_port" 18 "$work/src/base_18.dat"
chmod -R a+rX "$work/site"
cat >"$work/site/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/site/nginx.pid;
error_log $work/site/error.log;
events { worker_connections 64; }
http {
  client_body_temp_path $work/site/tmp;
  proxy_temp_path $work/site/tmp;
  fastcgi_temp_path $work/site/tmp;
  uwsgi_temp_path $work/site/tmp;
  scgi_temp_path $work/site/tmp;
  access_log $work/site/access.log;
  server { listen 127.0.0.1:$fast_port; root $work/site/fast; }
  server { listen 127.0.0.1:$slow_port; root $work/site/slow; limit_rate 8k; }
}
EOF
timeout -k 5 1200 "$nginx_bin" -c "$work/site/nginx.conf" -p "$work/site" 2>"$work/nginx.log" &
bg_pids+=($!)
check "nginx serves the update sites" wait_for 20 listening "$fast_port"

# ---- the installation, through the registry's 32-bit view ------------------------
# Update 1 installed; 17, 21 and 22 are new on the fast site.
printf '<?xml version="1.0" encoding="UTF-8"?>\n<root><updateInfo><row id="1"/></updateInfo></root>\n' \
  >"$inst/upgrades/dbstate.xml"
printf '[AutoUpdate]\r\nenabled=0\r\n[AutoUpdateApp]\r\nenabled=0\r\n' >"$inst/etc/nxupd.ini"
import_registry() { agent_key "$inst" "$1" "$work/values.reg"; }  # update-server

echo "== wine prefix: $WINEPREFIX"
start=$SECONDS
if [ "$own_prefix" = 1 ] && ! timeout -k 5 300 "$root/scripts/wine-run.sh" --start-server; then
  fail "a wine server for the prefix"
  exit 1
fi
# The first program of the prefix's server starts its service manager, which
# passes its environment and streams on to the services it starts: with the
# event log traced, a service's entries can be read there (wine keeps none).
# In a prefix of the caller's, the caller's first program does that instead
# and names its file in NXR_WINE_SERVICES_TRACE.
services_trace="${NXR_WINE_SERVICES_TRACE:-}"
if [ "$own_prefix" = 1 ]; then services_trace="$work/services.err"; fi
if ! WINEDEBUG="${WINEDEBUG:-+eventlog}" wine_run 180 cmd /c ver >/dev/null 2>>"${services_trace:-/dev/null}"; then
  fail "wine starts a program in the prefix"
  exit 1
fi
check "registry values of the installation imported" import_registry "http://127.0.0.1:$fast_port"

# ---- registration ---------------------------------------------------------------
said="$(wine_run 60 "$app_win" -INSTALL -SILENT 2>&1 | tr -d '\r')"
rc=$?
installed=1
check "NXUpdApp.exe -INSTALL -SILENT registers the service silently${said:+ (said: $said)}" \
  test "$rc" = 0 -a -z "$said"
registration_sound() {
  local reg="$work/svc-reg.txt"
  wine_run 60 reg export 'HKLM\System\CurrentControlSet\Services\LexoraUpdSvc' "$(winpath "$work/svc.reg")" /y \
    >/dev/null 2>&1 || return 1
  iconv -f UTF-16LE -t UTF-8 "$work/svc.reg" | tr -d '\r' >"$reg"
  grep -q '^"DisplayName"="Nexarel Загрузка обновлений"$' "$reg" &&
    grep -qi '^"Start"=dword:00000002$' "$reg" &&
    grep -qi '^"Type"=dword:00000010$' "$reg" &&
    grep -qi '^"ErrorControl"=dword:00000001$' "$reg" &&
    grep -q 'NXUpdApp\.exe' "$reg"
}
check "registered: own process, automatic start, normal errors, display name in Cyrillic" registration_sound
# Started by hand while installed: service shape, which is not under the
# service manager, logs that and ends.
# Wine's event log keeps nothing, but it traces each entry's source and texts.
WINEDEBUG="fixme+advapi,err+eventlog" wine_run 60 "$app_win" >/dev/null 2>"$work/by-hand.err"
check "started by hand in service mode: ends at once with exit code 0" test $? = 0
check "... and writes an error entry to the event log under the service's name" eval \
  'grep -q "RegisterEventSourceW.*L\"LexoraUpdSvc\"" "$work/by-hand.err" &&
   grep -q "ReportEventW (.*,0x0001," "$work/by-hand.err" &&
   grep -q "err:eventlog:ReportEventW L\"." "$work/by-hand.err"'

# ---- a pass on command ----------------------------------------------------------
svc start
check "service start: $svc_out" test "$svc_rc" = 0
check "the service runs" wait_for 30 state_now_is RUNNING
check "no pass while automatic passes are disabled" state_is none
control 255
check "control-file command 255 runs a pass to download state 2" wait_for 120 state_is 2
check "update 17 arrived whole" cmp -s "$work/src/base_17.dat" "$inst/upgrades/base_17.dat"
if [ -n "$services_trace" ]; then
  # Under the service manager the agent's log lines go to the event log.
  check "the service's log line of the pass is in the event log" \
    grep -q ':eventlog:ReportEventW L"NXUpdApp: the update site is not checked' "$services_trace"
fi
check "with its .md5" test -s "$inst/upgrades/base_17.dat.md5"
check "and the upgrade command file" test -s "$inst/upgrades/upgradecomm.log"
outside_clean() {
  # Only the installation's own folders and files, and no device was opened.
  test -z "$(find "$inst" -mindepth 1 -maxdepth 1 ! -name upgrades ! -name etc ! -name install)" &&
    test -z "$(find "$work" -maxdepth 1 -name '*outside*')" &&
    test -z "$(find "$inst" -name '*outside*' -o -name 'COM1*' -o -name 'NUL*')"
}
check "the service still runs after the pass" state_now_is RUNNING

# Updates whose names would leave the folders: published under plain names,
# then renamed in the manifest and parts lists as a hostile site would: a
# fullwidth "．．＼" before the name, and device names.
check "update 21 published" publish_one "$work/site/fast" "$fast_port" 21 "$work/src/evil.dat" --name evil21.dat
check "update 22 published" publish_one "$work/site/fast" "$fast_port" 22 "$work/src/evil.dat" --name evil22.dat
look_alike=$'\uff0e\uff0e\uff3c'
hostile_names() {
  local m="$work/site/fast/upload/update/xml/cvupd_2025.xml" p21="$work/site/fast/upload/update/parts/21"
  local p22="$work/site/fast/upload/update/parts/22"
  sed -i "s#files/evil21\.dat#files/${look_alike}outside.dat#; s#files/evil22\.dat#files/COM1.dat#" "$m" &&
    sed -i "s#parts/21/upd_21_g1_00001\.xml#parts/21/${look_alike}${look_alike}outside_part.xml#" "$p21/upd_21.xml" &&
    cp "$p21/upd_21_g1_00001.xml" "$p21/${look_alike}${look_alike}outside_part.xml" &&
    sed -i "s#parts/22/upd_22_g1_00001\.xml#parts/22/NUL.xml#" "$p22/upd_22.xml" &&
    cp "$p22/upd_22_g1_00001.xml" "$p22/NUL.xml" &&
    grep -q COM1 "$m"
}
check "the manifest and parts lists carry the hostile names" hostile_names
chmod -R a+rX "$work/site"
stamp="$(stat -c %Y.%s "$inst/upgrades/downloadstate.log" 2>/dev/null)"
sleep 1.1  # a state record written now has a later time stamp
state_rewritten() {
  test "$(stat -c %Y.%s "$inst/upgrades/downloadstate.log" 2>/dev/null)" != "$stamp" && test "$(state_of)" != none
}
control 255
check "a pass over those names ends" wait_for 120 state_rewritten
check "names that would leave the folders are not followed" outside_clean
check "the service still runs after that pass" state_now_is RUNNING

# ---- a slow pass stopped by custom code 254 ----------------------------------------
check "the installation now points at the slow site" import_registry "http://127.0.0.1:$slow_port"
part_requested() { grep -q "GET /upload/update/parts/18/.*\.xml" "$work/site/access.log" 2>/dev/null; }
svc code 255
check "custom code 255: $svc_out" test "$svc_rc" = 0
check "the slow pass fetches parts of update 18" wait_for 60 part_requested
svc code 254
check "custom code 254: $svc_out" test "$svc_rc" = 0
check "the slow pass ends cancelled: download state 3" wait_for 60 state_is 3
check "update 18 did not arrive" test ! -e "$inst/upgrades/base_18.dat"

# ---- pause, continue, stop, removal ------------------------------------------------
svc pause
check "service pause: $svc_out" test "$svc_rc" = 0 -a "$(svc_state)" = PAUSED
svc continue
check "service continue: $svc_out" test "$svc_rc" = 0 -a "$(svc_state)" = RUNNING
svc stop
check "service stop: $svc_out" test "$svc_rc" = 0
check "the service has stopped" wait_for 30 state_now_is STOPPED
# ---- the trust state of signed updates --------------------------------------------
# With keys the service keeps its trust state in a folder of its own under the
# common application data, whatever its settings file is (here: gone):
# something planted at that name is moved aside, with a line in its log, and
# the folder made afresh; nxupd-config shows that path. (Its access list and
# the judging of junctions and of another account's files are the unit tests'
# Win32ServiceFolders.TheStateFolderIsTheServicesOwnAndSoIsItsFile: wine
# keeps no access lists, owners or junctions of its own.)
state_dir="$WINEPREFIX/drive_c/ProgramData/NXR/NXUpdApp/State"
update_keys() {  # value, or "-" to remove it
  local v='-'
  [ "$1" = - ] || v="\"$1\""
  {
    printf '\xff\xfe'
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Nexarel\\ИСС КОРВИНА\\Client]\r\n"UpdateKeys"=%s\r\n' \
      "$v" | iconv -f UTF-8 -t UTF-16LE
  } >"$work/keys.reg"
  quiet wine_run 60 regedit /S "$(winpath "$work/keys.reg")"
}
state_folder_made() {
  test -d "$state_dir" && test "$(cat "$state_dir".refused-* 2>/dev/null)" = planted
}
rm -rf "$state_dir" "$state_dir".refused-*
mkdir -p "$(dirname "$state_dir")" && printf planted >"$state_dir"
mv "$inst/etc/nxupd.ini" "$work/nxupd.ini.away"
check "a key of signed updates in the registry" update_keys "$(head -c 32 /dev/urandom | base64)"
svc start
check "service start with a key and no settings file: $svc_out" test "$svc_rc" = 0
check "its trust state folder is made at its fixed place, what was planted there moved aside" \
  wait_for 30 state_folder_made
# Wine keeps an access list only as the Unix mode it can say: nothing for others.
check "... closed to everyone but the system and the administrators (mode $(stat -c %a "$state_dir"))" \
  test "$(($(stat -c '0%a' "$state_dir") & 7))" = 0
if [ -n "$services_trace" ]; then
  check "... and its log says so" \
    grep -q ':eventlog:ReportEventW L"NXUpdApp: trust state folder: C:.*State: it is no folder; moved aside' \
    "$services_trace"
  check "it never lacked a folder for the trust state" eval '! grep -q "no folder for the trust state" "$services_trace"'
fi
wine_call 60 "$work/show.out" "$config_win" show
check "nxupd-config show names the service's trust state there" \
  grep -qF 'trust state of the service (C:\ProgramData\NXR\NXUpdApp\State\updtrust.dat)' "$work/show.out"
svc stop
check "service stop: $svc_out" test "$svc_rc" = 0
check "the service has stopped" wait_for 30 state_now_is STOPPED
check "the key removed again" update_keys -
mv "$work/nxupd.ini.away" "$inst/etc/nxupd.ini"

said="$(wine_run 60 "$app_win" -UNINSTALL -SILENT 2>&1 | tr -d '\r')"
check "NXUpdApp.exe -UNINSTALL -SILENT${said:+ (said: $said)}" test $? = 0
installed=0
check "the service manager no longer knows it" test "$(quiet wine_run 60 sc query "$svc_name"; echo $?)" != 0

echo "== $passed passed, $failed failed ($((SECONDS - start)) s)"
[ "$failed" = 0 ]
