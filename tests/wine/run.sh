#!/usr/bin/env bash
# Integration tests of the Windows server programs under wine64, over loopback:
#  - AppLexora.exe on an installation set up through the registry answers the
#    Linux lexora-client exactly as the Linux AppLexora does on an identical
#    installation (server information, sessions, database location, data
#    folder, profiles, locks); one instance per session, "exit", port query;
#  - AppLexora.exe refuses command 134 from a sender that [Security]
#    AllowSetDatabaseFrom does not list and a location with a line feed, logs
#    each change with the sender; a settings file others may write is not
#    read (defaults, state code 143) nor written;
#  - SvcLexora.exe registers as a service, is started, paused, continued and
#    stopped through the service manager (lexora-client service ...), and is
#    removed again.
# Prints one PASS or FAIL line per check; exit code 1 when any check fails.
#
#   tests/wine/run.sh
#     NXR_WIN_BUILD    x86_64 Windows build folder (default build/win64)
#     NXR_LINUX_BUILD  Linux build folder with lexora-client and AppLexora (default build/release)
#     WINEPREFIX       a prepared prefix to use, its server started with
#                      scripts/wine-run.sh --start-server; by default a fresh
#                      one in the temporary folder, removed at the end
#     NXR_KEEP_TEMP=1  keep the temporary folder (logs, installations)
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=tests/wine/lib.sh
source "$root/tests/wine/lib.sh"
win_build="${NXR_WIN_BUILD:-$root/build/win64}"
lin_build="${NXR_LINUX_BUILD:-$root/build/release}"

client="$lin_build/tools/lexora-client/lexora-client"
app_lin="$lin_build/server/host/AppLexora"
app_win="$win_build/server/host/AppLexora.exe"
svc_win="$win_build/server/host/SvcLexora.exe"
client_win="$win_build/tools/lexora-client/lexora-client.exe"
for f in "$client" "$app_lin" "$app_win" "$svc_win" "$client_win"; do
  if [ ! -x "$f" ] && [ ! -f "$f" ]; then
    echo "FAIL setup: $f is missing (build the win64 preset and: scripts/build.sh release lexora-client AppLexora)"
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/nxr-wine-it.XXXXXX")"
own_prefix=0
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX="$work/prefix"
  own_prefix=1
fi


bg_pids=()
cleanup() {
  local status=$? pid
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

# The Linux client against a loopback port: cl PORT args...
cl() {
  local port="$1"
  shift
  timeout -k 5 60 "$client" -H 127.0.0.1 -p "$port" -t 10000 "$@"
}
# Polls until the server answers on the port (true) or the time is up.
wait_answer() {
  local i
  for i in $(seq 1 150); do
    timeout -k 5 10 "$client" -H 127.0.0.1 -p "$1" -t 2000 info >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}
wait_silent() {
  local i
  for i in $(seq 1 150); do
    listening "$1" || return 0
    sleep 0.2
  done
  return 1
}
field() { sed -n "s/^$1:[[:space:]]*//p" | tr -d '\r'; }

# ---- installations ------------------------------------------------------------
# One layout for both systems: <inst>/ИСС Корвина/{users,data,etc/Lexorium.ini}.
# Profiles are records of 134 bytes (kind 1, length 128, the 124-byte record
# with its name scrambled by 0x5A, CRC) and a body; the CRC is not checked.
make_template() {
  local name="EmptyUser" i b out=""
  printf '\x01\x00\x80\x00\x00\x00' >"$1"
  for ((i = 0; i < 36; i++)); do
    if [ "$i" -lt "${#name}" ]; then b=$(printf '%d' "'${name:i:1}"); else b=0; fi
    out+=$(printf '\\x%02x' $((b ^ 0x5A)))
  done
  printf "$out" >>"$1"
  head -c 92 /dev/zero >>"$1"  # the other fields and the CRC
  printf 'TEMPLATE-BODY\r\n' >>"$1"
}

make_installation() {  # dir port
  local base="$1/ИСС Корвина"
  mkdir -p "$base/users" "$base/data" "$base/etc"
  make_template "$base/users/EmptyUser.str"
  printf '[Main]\r\nName=Общие настройки\r\n' >"$base/data/Общие.ini"
  printf '[Main]\r\nA=1\r\n' >"$base/data/PROJECTS.INI"
  printf 'not listed\r\n' >"$base/data/readme.txt"
  printf '[TCP]\r\nPORT=%s\r\nBind=127.0.0.1\r\nIdleTimeoutMs=10000\r\n[DB]\r\nDBFILE=\\\\server\\base\\corvina.db\r\n' \
    "$2" >"$base/etc/Lexorium.ini"
}

# The registry of the Windows installation, in the 32-bit view the programs
# read. regedit takes UTF-16 with a byte order mark; values double their "\".
import_registry() {  # windows-base-folder
  local b="${1//\\/\\\\}" reg="$work/values.reg"
  {
    printf '\xff\xfe'
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Nexarel\\ИСС КОРВИНА]\r\n"Users"="%s\\\\users\\\\"\r\n"Data"="%s\\\\data\\\\"\r\n"ini"="%s\\\\etc\\\\Lexorium.ini"\r\n' \
      "$b" "$b" "$b" | iconv -f UTF-8 -t UTF-16LE
  } >"$reg"
  wine_run 60 regedit /S "$(winpath "$reg")"
}

echo "== wine prefix: $WINEPREFIX"
start=$SECONDS
# A prefix of our own gets one server for the whole run (with the service
# manager and its services), so that no call lands in a server that is
# shutting down after the previous one (see scripts/wine-run.sh).
if [ "$own_prefix" = 1 ] && ! timeout -k 5 300 "$root/scripts/wine-run.sh" --start-server; then
  fail "a wine server for the prefix"
  exit 1
fi
if ! wine_run 180 cmd /c ver >/dev/null 2>&1; then
  fail "wine starts a program in the prefix"
  exit 1
fi
computer="$(wine_run 60 hostname | tr -d '\r\n')"
echo "   ready in $((SECONDS - start)) s, computer name \"$computer\""

# ---- AppLexora: the Windows build answers as the Linux build ------------------
port="$(free_port 3)" || { fail "a free loopback port"; exit 1; }
make_installation "$work/win" "$port"
make_installation "$work/lin" "$port"
check "registry values imported with regedit" import_registry "$(winpath "$work/win/ИСС Корвина")"

printf '[SOFTWARE\\Nexarel\\ИСС КОРВИНА]\nUsers=%s/users\nData=%s/data\nini=%s/etc/Lexorium.ini\n' \
  "$work/lin/ИСС Корвина" "$work/lin/ИСС Корвина" "$work/lin/ИСС Корвина" >"$work/lin/registry.ini"
mkdir -p "$work/lin/program" "$work/lin/common" "$work/lin/tmp"
lin_env=(env NXR_REGISTRY_FILE="$work/lin/registry.ini" NXR_PROGRAM_DIR="$work/lin/program"
  NXR_COMMON_DATA_DIR="$work/lin/common" NXR_COMPUTER_NAME="$computer"
  NXR_SESSION_ID="nxr-wine-it-$$" TMPDIR="$work/lin/tmp")

# The Linux server takes the configured port; the Windows one, configured the
# same, finds it taken and listens on a later one.
timeout -k 5 900 "${lin_env[@]}" "$app_lin" 2>"$work/app-linux.log" &
lin_pid=$!
bg_pids+=($lin_pid)
check "Linux AppLexora answers on the configured port" wait_answer "$port"

timeout -k 5 900 "$root/scripts/wine-run.sh" "$app_win" >"$work/app-win.log" 2>&1 &
win_pid=$!
bg_pids+=($win_pid)
check "AppLexora.exe answers (on a later port)" wait_answer $((port + 1))

win_port="$(wine_run 60 "$client_win" local-port | tr -d '\r\n')"
lin_port="$("${lin_env[@]}" timeout 30 "$client" local-port)"
check "port query under wine gives the real port $win_port, not the configured $port" \
  test "$win_port" = $((port + 1))
check "its own server information reports that port" \
  test "$(cl "$win_port" info | field port)" = "$win_port"
check "Linux port query gives $port" test "$lin_port" = "$port"

# The same sequence of client commands against each server; outputs and exit
# codes are compared after the port number is masked.
suite() {  # name port
  local name="$1" p="$2" out="$work/out-$1.txt" d="$work/client-$1"
  mkdir -p "$d"
  printf '[Проект]\r\nНазвание=Тест\r\n\x01\x02\xff\r\n' >"$d/Отчёт.INI"
  (
    cd "$d" || exit 1
    step() { echo "--- $*"; cl "$p" "$@" 2>&1; echo "exit $?"; }
    sorted() { echo "--- $* (sorted)"; cl "$p" "$@" 2>&1 | sort; echo "exit ${PIPESTATUS[0]}"; }
    step info
    step open
    step open "NOT-CLIENT"
    step set-db 'Z:\Базы\Корвина 2025.db'
    step open
    echo "--- settings file"
    tr -d '\r' <"$work/$name/ИСС Корвина/etc/Lexorium.ini" | grep -a '^DBFILE=' | iconv -f CP1251 -t UTF-8
    sorted list-ini
    step store Отчёт.INI
    step store Отчёт.INI "Копия.ini"
    sorted list-ini
    step fetch Отчёт.INI -o got.ini
    cmp -s Отчёт.INI got.ini && echo "fetched bytes equal the stored ones"
    step fetch "Нет такого.ini" -o none.ini
    step fetch "../etc/Lexorium.ini" -o -
    step batch --create Анна --create "Пётр:кассир" --create Гость --delete Гость
    sorted profiles
    step profile Пётр -o p.str
    od -An -c p.str | head -c 2000
    step profile Никто -o n.str
    step lock "Проект 1" Анна "с утра" --value 7
    step lock "Проект 1" Пётр
    step release
    step lock "Проект 1" Пётр
    step info
  ) | sed "s/\b$p\b/<port>/g" >"$out"
}
suite win "$win_port"
suite lin "$lin_port"
if diff -u "$work/out-lin.txt" "$work/out-win.txt" >"$work/suite.diff"; then
  pass "client outputs equal ($(grep -c '^---' "$work/out-win.txt") commands: info, open, set-db, store, list-ini, fetch, profiles, locks)"
else
  fail "client outputs differ (Linux -, Windows +):"
  cat "$work/suite.diff"
fi
grep -q '^run state: *1$' "$work/out-win.txt" && grep -q '^state code: *89$' "$work/out-win.txt"
check "AppLexora.exe serves with state code 89" test $? = 0
check "the computer name \"$computer\" is reported" grep -q "^computer: *$computer\$" "$work/out-win.txt"

# One instance per session, and "exit".
wine_run 60 "$app_win"
check "a second AppLexora.exe ends at once with exit code 0" test $? = 0
check "the first one still answers" wait_answer "$win_port"
wine_run 60 "$app_win" EXIT
check "AppLexora.exe EXIT ends with exit code 0" test $? = 0
check "... and ends the running instance" wait_gone "$win_pid" 30
check "... which stops listening" wait_silent "$win_port"
wine_run 60 "$app_win" exit
check "AppLexora.exe exit with none running ends with exit code 0" test $? = 0
"${lin_env[@]}" timeout 30 "$app_lin" exit
wait_gone "$lin_pid" 30 || kill "$lin_pid" 2>/dev/null

# ---- AppLexora.exe: who may set the database location; a settings file refused --
win_ini="$work/win/ИСС Корвина/etc/Lexorium.ini"
# start_app LOG: AppLexora.exe in the background; its port (asked through this
# session's instance) in app_port.
start_app() {
  timeout -k 5 300 "$root/scripts/wine-run.sh" "$app_win" >"$work/$1" 2>&1 &
  app_pid=$!
  bg_pids+=($app_pid)
  app_port=""
  local i
  for i in $(seq 1 60); do
    app_port="$(wine_run 60 "$client_win" local-port 2>/dev/null | tr -d '\r\n')"
    [ -n "$app_port" ] && wait_answer "$app_port" && return 0
    sleep 0.5
  done
  return 1
}
stop_app() {
  wine_run 60 "$app_win" exit >/dev/null 2>&1
  wait_gone "$app_pid" 30 || kill "$app_pid" 2>/dev/null
}
dbfile() { tr -d '\r' <"$win_ini" | sed -n 's/^DBFILE=//p'; }
allow_port="$(free_port 3)" || { fail "a free loopback port"; exit 1; }
allow_ini() {  # the AllowSetDatabaseFrom value
  printf '[TCP]\r\nPORT=%s\r\nBind=127.0.0.1\r\nIdleTimeoutMs=10000\r\n[DB]\r\nDBFILE=X:\\old.db\r\n[Security]\r\nAllowSetDatabaseFrom=%s\r\n' \
    "$allow_port" "$1" >"$win_ini"
}
allow_ini "10.0.0.5"
check "AppLexora.exe with [Security] AllowSetDatabaseFrom=10.0.0.5 answers" start_app app-allow1.log
cl "$allow_port" set-db 'Y:\new.db' >/dev/null 2>&1
check "set-db from 127.0.0.1, not listed: the error reply" test $? = 1
check "... and the settings file keeps its DBFILE" test "$(dbfile)" = 'X:\old.db'
stop_app
check "... and the log names the sender" \
  grep -q 'is not set for 127.0.0.1: the address is not listed in \[Security\] AllowSetDatabaseFrom' "$work/app-allow1.log"
allow_ini "10.0.0.5, 127.0.0.1"
check "AppLexora.exe with AllowSetDatabaseFrom=10.0.0.5, 127.0.0.1 answers" start_app app-allow2.log
cl "$allow_port" set-db $'Y:\\new\ndb' >/dev/null 2>&1
check "set-db of a location with a line feed: the error reply" test $? = 1
check "set-db from 127.0.0.1, listed" quiet cl "$allow_port" set-db 'Y:\new.db'
check "... and the settings file has the new DBFILE" test "$(dbfile)" = 'Y:\new.db'
stop_app
check "... and the log has the change with the sender and both values" \
  grep -qF 'was set by 127.0.0.1: "X:\old.db" -> "Y:\new.db"' "$work/app-allow2.log"
check "... and the refused line feed" grep -qF '"Y:\new\x0Adb" holds a control character' "$work/app-allow2.log"

# A settings file that others may write is not read: the defaults (port 31560
# or the next free one, the built-in client texts), state code 143.
printf '[TCP]\r\nPORT=%s\r\nBind=127.0.0.1\r\n[Exchange]\r\nClientText1=PLANTED-01\r\n' "$allow_port" >"$win_ini"
chmod 0666 "$win_ini"
planted_sum="$(md5sum <"$win_ini")"
check "AppLexora.exe with a settings file others may write answers" start_app app-refused.log
check "... not on the port that file names" test "$app_port" != "$allow_port"
check "... with state code 143" test "$(cl "$app_port" info | field 'state code')" = 143
cl "$app_port" open PLANTED-01 >/dev/null 2>&1
check "... the file's client text is not taken" test $? = 1
check "... the built-in one is" quiet cl "$app_port" open
cl "$app_port" set-db 'Y:\new.db' >/dev/null 2>&1
check "... set-db gets the error reply" test $? = 1
check "... and the file is left as it was" test "$(md5sum <"$win_ini")" = "$planted_sum"
stop_app
check "... and the log says why" grep -q 'is ignored, every setting takes its default, state code 143: .*others may write it' \
  "$work/app-refused.log"
chmod 0644 "$win_ini"

# ---- SvcLexora: the service manager's controls --------------------------------
svc_port="$(free_port 3)" || { fail "a free loopback port"; exit 1; }
make_installation "$work/svc" "$svc_port"
check "registry values of the service installation imported" \
  import_registry "$(winpath "$work/svc/ИСС Корвина")"
installed="$(wine_run 60 "$svc_win" -INSTALL -SILENT 2>&1)"
rc=$?
installed="$(printf '%s' "$installed" | tr -d '\r' | tr '\n' ' ')"
check "SvcLexora.exe -INSTALL -SILENT registers the service silently${installed:+ (said: $installed)}" \
  test "$rc" = 0 -a -z "$installed"
check "the service is known to the service manager" \
  quiet wine_run 60 sc query NXLexoraServiceUA
registration_sound() {
  local reg="$work/svc-reg.txt"
  wine_run 60 reg query 'HKLM\System\CurrentControlSet\Services\NXLexoraServiceUA' >"$reg" 2>&1 &&
    grep -qE 'Start +REG_DWORD +0x2' "$reg" &&
    grep -qE 'ImagePath +REG_(EXPAND_)?SZ +"Z:.*SvcLexora\.exe"' "$reg"
}
check "registered to start automatically, its path in quotes" registration_sound
again="$(wine_run 60 "$svc_win" -INSTALL 2>&1)"
rc=$?
again="$(printf '%s' "$again" | tr -d '\r' | tr '\n' ' ')"
check "a second -INSTALL fails with a message: $again" test "$rc" != 0 -a -n "$again"

# lexora-client.exe service ARGS under wine: sets svc_out and svc_rc.
svc() {
  wine_call 90 "$work/svc.out" "$client_win" service "$@"
  svc_rc=$?
  svc_out="$(tr -d '\r' <"$work/svc.out" | tr '\n' ' ')"
}
info_of() { cl "$svc_port" info >"$work/svc-info.txt" 2>&1; }
expect_state() {  # run-state state-code stop-flag
  info_of &&
    test "$(field 'run state' <"$work/svc-info.txt")" = "$1" &&
    test "$(field 'state code' <"$work/svc-info.txt")" = "$2" &&
    test "$(field 'stop flag' <"$work/svc-info.txt")" = "$3"
}
svc start
check "service start: $svc_out" test "$svc_rc" = 0
check "the started service answers" wait_answer "$svc_port"
check "started: run state 1, state code 89" expect_state 1 89 0
check "started: sessions open" quiet cl "$svc_port" open
svc pause
check "service pause: $svc_out" test "$svc_rc" = 0
check "paused: run state 2, state code 89" expect_state 2 89 0
cl "$svc_port" open >/dev/null 2>&1
check "paused: a session is refused (holding)" test $? = 1
svc continue
check "service continue: $svc_out" test "$svc_rc" = 0
check "continued: run state 1" expect_state 1 89 0
check "continued: sessions open again" quiet cl "$svc_port" open
svc code 200
check "service code 200: $svc_out" test "$svc_rc" = 0
check "still serving after a custom code" expect_state 1 89 0
svc stop
check "service stop: $svc_out" test "$svc_rc" = 0
check "the stopped service's process ends" wait_silent "$svc_port"
removed="$(wine_run 60 "$svc_win" -UNINSTALL 2>&1 | tr -d '\r')"
check "SvcLexora.exe -UNINSTALL: $removed" test $? = 0
check "the service manager no longer knows it" \
  test "$(quiet wine_run 60 sc query NXLexoraServiceUA; echo $?)" != 0
svc start
check "service start now fails: $svc_out" test "$svc_rc" != 0

echo "== $passed passed, $failed failed ($((SECONDS - start)) s)"
[ "$failed" = 0 ]
