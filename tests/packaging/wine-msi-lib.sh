# Sourced by the installer tests (msi.sh, msi-agent.sh): a fresh wine prefix in
# a temporary folder, the wine tests' helpers (tests/wine/lib.sh), registry
# and service read-back. Expects $repo; sets $work, $WINEPREFIX, $c (drive C).
#   NXR_KEEP_TEMP=1  keep the temporary folder (prefix, msiexec logs)

work="$(mktemp -d "${TMPDIR:-/tmp}/nxr-msi-test.XXXXXX")"
export WINEPREFIX="$work/prefix"
c="$WINEPREFIX/drive_c"
# shellcheck source=tests/wine/lib.sh
. "$repo/tests/wine/lib.sh"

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

# Polls until the condition holds (true) or 60 tries have failed; each try of
# a wine program takes its own bounded time.
eventually() { wait_for 12 "$@"; }
# Registry text as wine's reg prints it (the console's code page, 866), in UTF-8.
reg_query() { wine_run 60 reg query "$@" 2>/dev/null | iconv -f CP866 -t UTF-8 | tr -d '\r'; }
service_state() { wine_run 60 sc query "$1" 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *\([0-9]*\).*/\1/p'; }
service_known() { wine_run 60 sc query "$1" >/dev/null 2>&1; }
# Whether msiexec's log (/l*v) says that the package's action ended with
# success: its line "<time>: <action>. <words> 1." ("Action ended ...
# Return value 1.", in the prefix's language and code page 1251). wine's
# control manager keeps no service rights (a descriptor set reads back
# empty), so the log is where the rights action is seen to work.
# grep reads to the end (no -q): stopping at the first match would end tr
# with SIGPIPE, which pipefail counts as a failure of the whole pipe.
action_succeeded() {  # log action
  tr -d '\0\r' <"$1" | LC_ALL=C grep -aE "[0-9]: $2\. [^0-9]+ 1\.\$" >/dev/null && return 0
  # What the log says of the action instead (code page 1251 texts), for the reader.
  echo "  $(basename "$1"), lines naming $2:"
  tr -d '\0\r' <"$1" | LC_ALL=C grep -a "$2" | iconv -f CP1251 -t UTF-8 -c | sed 's/^/    /' | head -20
  return 1
}
# Whether the package's rights action gives the service the descriptor that
# -INSTALL gives (kServiceSecurity, platform/win32/ServiceRights.h): wine's sc
# takes any text, so the text itself is compared.
rights_as_install() {  # package service
  local want got
  want="$(sed -n '/kServiceSecurity =/,/;$/p' "$repo/platform/win32/ServiceRights.h" | grep -o '"[^"]*"' | tr -d '"\n')"
  got="$(msiinfo export "$1" CustomAction | tr -d '\r' | awk -F'\t' '$1 == "ServiceRights" { print $4 }')"
  [ -n "$want" ] && [ "$got" = "sdset $2 $want" ]
}
# Start menu and Startup entries: Windows puts a per-machine installation's in
# the all-users folders; wine puts them in the installing user's.
menu_links() {  # folder-below-Programs name-pattern
  find "$c/ProgramData/Microsoft/Windows/Start Menu/Programs" "$c/users" -path "*/Start Menu/Programs/$1/$2.lnk" 2>/dev/null | grep -q .
}

# Prepares the prefix and keeps wine's server (and with it the service
# manager and its services) up between the calls, through an ordinary
# process that lives as long as the run.
start_prefix() {
  echo "== wine prefix: $WINEPREFIX"
  if ! wine_run 300 cmd /c ver >/dev/null 2>&1; then
    fail "wine starts a program in the prefix"
    exit 1
  fi
  mkfifo "$work/keeper"
  exec 7<>"$work/keeper"
  timeout -k 5 1500 "$repo/scripts/wine-run.sh" cmd /c "set /p x=" <"$work/keeper" >/dev/null 2>&1 &
  bg_pids+=($!)
}
