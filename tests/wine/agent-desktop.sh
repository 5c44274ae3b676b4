#!/usr/bin/env bash
# Desktop tests of the agent's tray shape, NXUpdApp.exe, under wine64 on an
# Xvfb display of its own, in a wine virtual desktop with a notification area:
#  - the window: caption, fixed 321 x 110 client area, idle texts and buttons;
#    the first showing hides it into the tray; the tray icon is added; a
#    double click on the icon shows it (with its button on the task bar),
#    closing by the frame hides it again; minimising hides it into the tray
#    (nothing left on the task bar), a double click brings it back restored;
#  - the tray icon's menu (a right click), read while it is open: its items,
#    the default one, the grey ones (idle and busy); Escape closes it,
#    "Открыть" brings back the minimised window, "Старт" starts a pass,
#    "Завершить работу" ends the program;
#  - a second start ends at once and leaves the hidden window hidden;
#  - the control file: a start command with another user's name is ignored,
#    one with this logon's name (written by nxupd-config.exe) starts a pass;
#  - the pass against nginx serving an update made by nxupd-publish (rate-
#    limited, so that the busy window can be seen): busy state, progress panel,
#    the update file in place, idle again; without nginx or the publisher the
#    pass goes to a closed port and must end in the error state instead;
#  - with nginx, a pass started by the control file after the settings were
#    pointed to a closed port: the error state and the error tray icon; the
#    next pass that reaches the server sets the normal icon again;
#  - an automatic pass (a daily task) shows the balloon; a click on the
#    balloon starts the client program;
#  - "exit" ends the running instance; the end of the session ends a new one;
#  - the instance's log lines go to the event log under the source NXUpdApp
#    (a second start opens no event log).
# Screenshots of the window's client area go to build/win64/test-output/app-windows/:
# window-idle.png, window-busy.png, window-after-pass.png; of the whole virtual
# desktop: screen.png (after the pass), screen-balloon.png (the balloon).
# Prints one PASS or FAIL line per check; exit code 1 when any check fails.
#
#   tests/wine/agent-desktop.sh
#     NXR_WIN_BUILD    x86_64 Windows build folder (default build/win64)
#     NXR_LINUX_BUILD  Linux build folder with nxupd-publish (default build/release)
#     NXR_KEEP_TEMP=1  keep the temporary folder (logs, installation)
# Always runs in a wine prefix of its own: this one draws on an X display,
# the shared prefix of the other Windows tests has no graphics driver.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=tests/wine/lib.sh
source "$root/tests/wine/lib.sh"
win_build="${NXR_WIN_BUILD:-$root/build/win64}"
lin_build="${NXR_LINUX_BUILD:-$root/build/release}"
app="$win_build/agent/app/NXUpdApp.exe"
poke="$win_build/tests/wine/nxr-tray-poke.exe"
menu_reader="$win_build/tests/wine/nxr-tray-menu.dll"
config="$win_build/tools/nxupd-config/nxupd-config.exe"
publish="$lin_build/tools/nxupd-publish/nxupd-publish"
out="$win_build/test-output/app-windows"

for f in "$app" "$poke" "$menu_reader" "$config"; do
  if [ ! -f "$f" ]; then
    echo "FAIL setup: $f is missing (build the win64 preset)"
    exit 1
  fi
done
for tool in Xvfb import convert; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "FAIL setup: $tool is missing (run scripts/setup.sh)"
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/nxr-wine-desktop.XXXXXX")"
export WINEPREFIX="$work/prefix"
mkdir -p "$out"
rm -f "$out"/*.png


bg_pids=()
xvfb_pid=""
cleanup() {
  local status=$? pid
  for pid in "${bg_pids[@]}"; do kill "$pid" 2>/dev/null; done
  timeout 30 "$wineserver" -k 2>/dev/null
  timeout 30 "$wineserver" -w 2>/dev/null
  for pid in "${bg_pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  if [ "${NXR_KEEP_TEMP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# What the window shows: state KEY prints that line's value.
state() { wine_run 60 "$poke" state 2>/dev/null | tr -d '\r' | sed -n "s/^$1=//p"; }
state_is() { [ "$(state "$1")" = "$2" ]; }
logged() { grep -qF -- "$1" "$work/app.log"; }
count_logged() { grep -cF -- "$1" "$work/app.log"; }
# more_logged TEXT N: the log has TEXT more than N times (counted anew at each call).
more_logged() { [ "$(count_logged "$1")" -gt "$2" ]; }
# The tray icon's menu: menu_read [ITEM] opens it, reads it into $menu_out and
# closes it by Escape, or chooses ITEM; fails unless all that went well.
# menu_key KEY prints a line's value of what was read.
menu_out=""
menu_read() {
  local out status
  out="$(wine_run 60 "$poke" menu "$@" 2>/dev/null)"
  status=$?
  menu_out="${out//$'\r'/}"
  return "$status"
}
menu_key() { sed -n "s/^$1=//p" <<<"$menu_out"; }
# poke COMMAND...: the hand does something to the window (show, close,
# minimize, balloon-click); it says why when it fails, so a failure without a
# word was wine not starting it, and the call is made again (tests/wine/lib.sh).
poke() { wine_call 60 "$work/poke.out" "$poke" "$@"; }

# ---- display and prefix ---------------------------------------------------------
display=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
if [ -z "$display" ]; then
  echo "FAIL setup: no free X display number"
  exit 1
fi
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
for i in $(seq 1 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

echo "== wine prefix: $WINEPREFIX, display $DISPLAY"
timeout -k 5 300 "$root/scripts/wine-run.sh" --start-server
# The X11 graphics driver, and every program in one virtual desktop of the
# screen's size named "shell", which gives it a task bar with a notification area.
{
  printf 'REGEDIT4\r\n\r\n'
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]\r\n"Graphics"="x11"\r\n\r\n'
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\r\n"Desktop"="shell"\r\n\r\n'
  printf '[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\r\n"shell"="800x600"\r\n\r\n'
} >"$work/desktop.reg"
wine_run 60 regedit /S "$(winpath "$work/desktop.reg")"

# ---- installation and update site ---------------------------------------------------
inst="$work/inst"
mkdir -p "$inst/upgrades" "$inst/etc" "$inst/install/Client" "$inst/www" "$inst/scratch"
printf '[AutoUpdate]\r\nenabled=0\r\n[AutoUpdateApp]\r\nenabled=1\r\n' >"$inst/etc/nxupd.ini"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<root><updateInfo><row id="1"/></updateInfo></root>\n' \
  >"$inst/upgrades/dbstate.xml"
cp "$poke" "$inst/install/Client/Corvina.exe"

port=""
for i in $(seq 1 200); do
  p=$((20000 + (RANDOM * 32768 + RANDOM) % 12000))
  listening "$p" || { port="$p"; break; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
real_site=0
if [ -x "$publish" ] && [ -x "$nginx_bin" ]; then
  head -c 400000 /dev/urandom >"$inst/scratch/base_17.dat"
  if timeout 120 "$publish" --out "$inst/www" --base-url "http://127.0.0.1:$port" \
      --file "$inst/scratch/base_17.dat" --id 17 --descr "Обновление 17" --updver 2 --part-size 32768 \
      >"$work/publish.log" 2>&1; then
    # nginx's workers run as another user: they need a way through to the site.
    chmod 711 "$work" "$inst"
    chmod -R a+rX "$inst/www"
    mkdir -p "$work/nginx/tmp"
    # Slow enough that the busy window is there to be seen (about 8 s for the parts).
    cat >"$work/nginx/nginx.conf" <<NGINX
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server { listen 127.0.0.1:$port; root $inst/www; limit_rate 50k; }
}
NGINX
    timeout -k 5 900 "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
    bg_pids+=($!)
    wait_for listening "$port" && real_site=1
  else
    cat "$work/publish.log"
  fi
fi
if [ "$real_site" = 1 ]; then
  echo "== update site: nginx on port $port"
else
  echo "== no update site (nginx or $publish missing): the pass goes to closed port $port"
fi

# The installation's settings in the registry, the update server on port PORT:
# settings PORT
settings() { agent_key "$inst" "http://127.0.0.1:$1" "$work/agent.reg"; }
settings "$port"

# ---- the window ---------------------------------------------------------------------------
wine_run 900 "$app" >"$work/app.log" 2>&1 &
app_pid=$!
bg_pids+=("$app_pid")
check "the tray window is created" wait_for logged "window ready"
check "the first showing hides the window into the tray" wait_for logged "message 0x404"
check "the window is hidden" state_is visible 0
check "the tray icon is added" wait_for logged "tray icon added"
check "caption" state_is caption "Загрузка обновлений ИСС КОРВИНА"
client="$(state client)"
check "client area 321 x 110 ($client)" test "${client#*,*,}" = "321,110"
check "idle status text" state_is status "Приложение в режиме обслуживания"
check "idle buttons: Start enabled" state_is start 1
check "idle buttons: Stop disabled" state_is stop 0
check "progress panel hidden" state_is progress 0

WINEDEBUG="fixme+advapi" wine_run 60 "$app" >"$work/second.log" 2>&1
check "a second start ends at once (exit code 0)" test $? = 0
check "... without opening the event log" eval '! grep -q "RegisterEventSourceW" "$work/second.log"'
check "the first instance still runs" kill -0 "$app_pid"
check "the hidden window stays hidden" state_is visible 0

# A shot of the window's client area, checked for size and for being a picture
# rather than one flat colour: shot NAME
shot() {
  local c x y w h colours
  c="$(state client)"
  IFS=, read -r x y w h <<<"$c"
  import -window root -crop "${w}x${h}+${x}+${y}" +repage "$out/$1" 2>/dev/null || return 1
  [ "$(identify -format '%wx%h' "$out/$1")" = "321x110" ] || return 1
  colours="$(identify -format '%k' "$out/$1")"
  [ "$colours" -ge 8 ]
}
poke show
check "a double click on the tray icon shows the window" wait_for state_is visible 1
check "... with its button on the task bar" wait_for state_is taskbar 1
sleep 1  # let the window paint before the shot (not a check)
check "screenshot window-idle.png: 321 x 110, not blank" shot window-idle.png
poke close
check "closing by the frame hides the window" wait_for state_is visible 0
check "... and the program goes on" kill -0 "$app_pid"
poke show
check "shown again from the tray" wait_for state_is visible 1

# Minimising (the frame's minimise box) hides the window into the tray.
poke minimize
check "minimising hides the window into the tray" wait_for state_is visible 0
check "... leaving nothing on the task bar" wait_for state_is taskbar 0
check "... and the program goes on" kill -0 "$app_pid"
poke show
check "a double click on the tray icon brings it back" wait_for state_is visible 1
check "... restored, not minimised" state_is iconic 0
check "... with its button on the task bar again" wait_for state_is taskbar 1

# The tray icon's menu, opened by a right click on the icon.
check "a right click on the tray icon opens its menu (read, then closed by Escape)" menu_read
echo "   menu items: $(menu_key items)"
check "menu items: Открыть, Старт, Стоп, Завершить работу" \
  test "$(menu_key items)" = "Открыть|-|Старт|Стоп|-|Завершить работу"
check "menu: \"Открыть\" is the default item" test "$(menu_key default)" = "Открыть"
check "menu, idle: only \"Стоп\" is grey" test "$(menu_key grayed)" = "Стоп"
check "... the window as it was" state_is visible 1
poke minimize
check "minimised into the tray again" wait_for state_is visible 0
check "the menu's \"Открыть\" is chosen" menu_read "Открыть"
check "... and brings the window back" wait_for state_is visible 1
check "... restored, not minimised" state_is iconic 0

# ---- the control file -----------------------------------------------------------------
control="$inst/upgrades/downloadcomm.log"
check "the control file exists (created by the agent)" test -f "$control"
n_before="$(count_logged "control file changed: no command")"
wine_run 60 "$config" command 255 --user 'OTHERDOMAIN\someone' >"$work/cmd1.log" 2>&1
check "a start with another user's name is read" \
  wait_for more_logged "control file changed: no command" "$n_before"
check "... and ignored (no pass started)" test "$(count_logged "message 0x401")" = 0
wine_run 60 "$config" command 255 >"$work/cmd2.log" 2>&1
echo "   this logon's user as the agent reads it: $(sed -n 's/.* for //p' "$work/cmd2.log" | tr -d '\r')"
check "a start with this logon's user name starts a pass" wait_for logged "message 0x401"
if [ "$real_site" = 1 ]; then
  check "busy: the progress panel is shown" wait_for state_is progress 1
  check "busy: Start disabled, Stop enabled" test "$(state start)$(state stop)" = "01"
  menu_read
  check "busy: in the menu only \"Старт\" is grey" test "$(menu_key grayed)" = "Старт"
  check "busy: the update's number" state_is lbStatus "Загрузка обновления № 17"
  check "screenshot window-busy.png: 321 x 110, not blank" shot window-busy.png
  check "the update file is in place" wait_for cmp -s "$inst/scratch/base_17.dat" "$inst/upgrades/base_17.dat"
  check "idle again after the pass" wait_for state_is start 1
  check "idle: progress panel hidden" state_is progress 0
  echo "   status after the pass: $(state status)"
  check "no balloon after a pass started by a command" wait_for logged "message 0x417"
  check "... (none shown)" test "$(count_logged "balloon shown")" = 0

  # A pass that cannot reach the server: the settings name a closed port.
  closed=""
  for i in $(seq 1 200); do
    p=$((20000 + (RANDOM * 32768 + RANDOM) % 12000))
    [ "$p" != "$port" ] && ! listening "$p" && { closed="$p"; break; }
  done
  settings "$closed"
  n_started="$(count_logged "message 0x401")"
  wine_run 60 "$config" command 255 >"$work/cmd3.log" 2>&1
  check "a pass against closed port $closed starts (control file)" wait_for more_logged "message 0x401" "$n_started"
  check "... sets the error icon (message 0x407)" wait_for logged "message 0x407"
  check "... the tray icon is the error one" wait_for logged "tray icon: error"
  check "... and ends: idle again" wait_for state_is start 1
  echo "   status after the pass: $(state status)"
  check "... with the error text" state_is status "Невозможно подключиться к Интернет"
  # The server again, and a pass from the menu.
  settings "$port"
  n_started="$(count_logged "message 0x401")"
  n_errors="$(count_logged "message 0x407")"
  check "the menu's \"Старт\" is chosen" menu_read "Старт"
  check "... and starts a pass" wait_for more_logged "message 0x401" "$n_started"
  check "... which sets the normal tray icon again" wait_for logged "tray icon: normal"
  check "... and ends: idle again" wait_for state_is start 1
  echo "   status after the pass: $(state status)"
  check "... without an error" test "$(count_logged "message 0x407")" = "$n_errors"
else
  check "the pass ends: idle again" wait_for state_is start 1
  check "screenshot window-busy.png (the failed pass): 321 x 110, not blank" shot window-busy.png
  check "the error icon is set" logged "message 0x407"
  check "... the tray icon is the error one" wait_for logged "tray icon: error"
  echo "   status after the pass: $(state status)"
fi
check "screenshot window-after-pass.png: 321 x 110, not blank" shot window-after-pass.png
import -window root "$out/screen.png" 2>/dev/null

# ---- balloon click, exit ---------------------------------------------------------------------
poke balloon-click
check "a click on the balloon starts the client program" wait_for test -f "$inst/install/Client/started.txt"

wine_run 60 "$app" exit >"$work/exit.log" 2>&1
check "\"exit\" ends at once (exit code 0)" test $? = 0
check "\"exit\" ends the running instance" wait_gone "$app_pid"
check "the instance ended cleanly" logged "NXUpdApp: ended"

# The menu's "Завершить работу" ends the program as well. This instance's
# lines go to the Application event log too, under the source "NXUpdApp":
# wine keeps no event log, but it traces each entry's source, type and text.
WINEDEBUG="fixme+advapi,+eventlog" wine_run 900 "$app" >"$work/app3.log" 2>&1 &
app3_pid=$!
bg_pids+=("$app3_pid")
check "started again, hidden into the tray" wait_for grep -qF "message 0x404" "$work/app3.log"
check "the menu's \"Завершить работу\" is chosen" menu_read "Завершить работу"
check "... and ends the program" wait_gone "$app3_pid"
check "... cleanly" grep -qF "NXUpdApp: ended" "$work/app3.log"
check "its lines went to the event log under the source NXUpdApp" eval \
  'grep -q "RegisterEventSourceW.*L\"NXUpdApp\"" "$work/app3.log" &&
   grep -q ":eventlog:ReportEventW L\"NXUpdApp: window ready" "$work/app3.log" &&
   grep -q ":eventlog:ReportEventW L\"NXUpdApp: ended\"" "$work/app3.log"'
check "... as information entries" grep -q "ReportEventW (.*,0x0004," "$work/app3.log"

# An automatic pass (a daily task in the next minute but one at the latest)
# that downloads an update shows the balloon; its click starts the client.
wait_long() {
  local i
  for i in $(seq 1 200); do
    "$@" && return 0
    sleep 1
  done
  return 1
}
if [ "$real_site" = 1 ]; then
  rm -f "$inst/upgrades/base_17.dat" "$inst/upgrades/downloadstate.log" "$inst/install/Client/started.txt"
  now=$(date +%s)
  ahead=1
  [ "$((10#$(date +%S)))" -lt 40 ] || ahead=2
  at=$((now + ahead * 60))
  printf '[DownloadTasks]\r\nt1=Task1\r\n[Task1]\r\nTaskType=1\r\nHour=%d\r\nMin=%d\r\n' \
    "$((10#$(date -d "@$at" +%H)))" "$((10#$(date -d "@$at" +%M)))" >>"$inst/etc/nxupd.ini"
fi
wine_run 900 "$app" >"$work/app2.log" 2>&1 &
app2_pid=$!
bg_pids+=("$app2_pid")
check "started again" wait_for grep -qF "window ready" "$work/app2.log"
if [ "$real_site" = 1 ]; then
  check "an automatic pass downloads the update again" \
    wait_long cmp -s "$inst/scratch/base_17.dat" "$inst/upgrades/base_17.dat"
  check "... and shows the balloon" wait_for grep -qF "balloon shown" "$work/app2.log"
  sleep 3  # the notification area opens a balloon after a short delay (not a check)
  import -window root "$out/screen-balloon.png" 2>/dev/null
  poke balloon-click
  check "a click on that balloon starts the client program" wait_for test -f "$inst/install/Client/started.txt"
fi
wine_run 120 wineboot --end-session >/dev/null 2>&1
check "the end of the session is handled" wait_for grep -qF "end of session" "$work/app2.log"
check "... by closing the window" wait_for grep -qF "closing" "$work/app2.log"
check "... and ends the program" wait_gone "$app2_pid"

echo "== $passed passed, $failed failed; screenshots in $out"
if [ "$failed" -gt 0 ] || [ "${NXR_KEEP_TEMP:-0}" = 1 ]; then
  echo "== agent log:"
  sed 's/^/   /' "$work/app.log"
fi
[ "$failed" = 0 ]
