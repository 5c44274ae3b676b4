#!/usr/bin/env bash
# Checks Windows programs built here: each file must be a PE32 (i686) or PE32+
# (x86_64) image and import only DLLs that every Windows has, so that a bare
# machine runs it without a runtime installed next to it.
#   scripts/check-pe-deps.sh [--pe32 | --pe32plus] file.exe...
#     --pe32       every file must be a 32-bit x86 image (the deliverables)
#     --pe32plus   every file must be a 64-bit x86-64 image
# Exit code: 0 when every file passes, 1 when one does not, 2 on bad usage.
set -euo pipefail

# The system DLLs a program of ours may import (lower case).
allowed=(
  kernel32.dll user32.dll gdi32.dll advapi32.dll shell32.dll shlwapi.dll ole32.dll oleaut32.dll
  comctl32.dll comdlg32.dll ws2_32.dll mswsock.dll winmm.dll msvcrt.dll ntdll.dll
  crypt32.dll bcrypt.dll secur32.dll rpcrt4.dll iphlpapi.dll dnsapi.dll netapi32.dll
  winhttp.dll wininet.dll userenv.dll version.dll psapi.dll shfolder.dll uxtheme.dll imm32.dll
)

want=""
files=()
for a in "$@"; do
  case "$a" in
    --pe32) want="PE32" ;;
    --pe32plus) want="PE32+" ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "check-pe-deps.sh: unknown option $a" >&2; exit 2 ;;
    *) files+=("$a") ;;
  esac
done
if [ "${#files[@]}" -eq 0 ]; then
  echo "usage: scripts/check-pe-deps.sh [--pe32 | --pe32plus] file.exe..." >&2
  exit 2
fi

objdump=""
for o in x86_64-w64-mingw32-objdump i686-w64-mingw32-objdump objdump; do
  if command -v "$o" >/dev/null 2>&1; then objdump="$o"; break; fi
done
if [ -z "$objdump" ]; then
  echo "check-pe-deps.sh: no objdump found (binutils-mingw-w64)" >&2
  exit 2
fi

is_allowed() {
  local dll="${1,,}" a
  for a in "${allowed[@]}"; do [ "$dll" = "$a" ] && return 0; done
  return 1
}

status=0
for f in "${files[@]}"; do
  if [ ! -f "$f" ]; then
    echo "FAIL $f: no such file"
    status=1
    continue
  fi
  if ! dump="$("$objdump" -p "$f" 2>/dev/null)"; then
    echo "FAIL $f: not a PE image"
    status=1
    continue
  fi
  magic="$(printf '%s\n' "$dump" | sed -n 's/^Magic[[:space:]]\{1,\}[0-9a-fA-F]\{1,\}[[:space:]]*(\(PE32+\{0,1\}\)).*/\1/p' | head -1)"
  if [ -z "$magic" ]; then
    echo "FAIL $f: not a PE32 or PE32+ image"
    status=1
    continue
  fi
  if [ -n "$want" ] && [ "$magic" != "$want" ]; then
    echo "FAIL $f: $magic image, $want wanted"
    status=1
    continue
  fi
  bad=()
  dlls=()
  while IFS= read -r dll; do
    [ -n "$dll" ] || continue
    dlls+=("$dll")
    is_allowed "$dll" || bad+=("$dll")
  done < <(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr -d '\r')
  if [ "${#bad[@]}" -gt 0 ]; then
    echo "FAIL $f ($magic): imports ${bad[*]}"
    status=1
  else
    echo "ok   $f ($magic): ${dlls[*]}"
  fi
done
exit "$status"
