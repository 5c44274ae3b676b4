#!/usr/bin/env bash
# Packages the Windows programs:
#   dist/windows-i686/    from build/win32 (the deliverables)
#   dist/windows-x86_64/  from build/win64
# each with SvcLexora.exe, AppLexora.exe, lexora-client.exe, the update agent
# NXUpdApp.exe with its tools nxupd-pass.exe and nxupd-config.exe (stripped) and
# INSTALL.txt (UTF-8 with a byte order mark and CRLF line ends, so that
# Notepad shows it right). Builds the programs of each preset first
# (configuring the preset when its folder is new) unless --no-build is given,
# and checks every packaged program with scripts/check-pe-deps.sh.
# --arch i686 or --arch x86_64 packs that build only.
#   scripts/package-windows.sh [--no-build] [--arch i686|x86_64]
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
arches="i686 x86_64"
while [ "$#" -gt 0 ]; do
  case "$1" in
    --no-build) build=0 ;;
    --arch)
      case "${2:-}" in
        i686|x86_64) arches="$2"; shift ;;
        *) echo "package-windows.sh: --arch takes i686 or x86_64" >&2; exit 2 ;;
      esac ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package-windows.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

programs=(server/host/SvcLexora.exe server/host/AppLexora.exe tools/lexora-client/lexora-client.exe
  agent/app/NXUpdApp.exe tools/nxupd-pass/nxupd-pass.exe tools/nxupd-config/nxupd-config.exe)

package() {  # preset arch triplet pe-kind
  local preset="$1" arch="$2" triplet="$3" kind="$4"
  local from="build/$preset" to="dist/windows-$arch" p
  if [ "$build" = 1 ]; then
    [ -f "$from/build.ninja" ] || cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "${NXR_BUILD_JOBS:-2}" --target SvcLexora AppLexora lexora-client \
      NXUpdApp nxupd-pass nxupd-config
  fi
  rm -rf "$to"
  mkdir -p "$to"
  for p in "${programs[@]}"; do
    if [ ! -f "$from/$p" ]; then
      echo "package-windows.sh: $from/$p is missing (build the $preset preset)" >&2
      exit 1
    fi
    cp "$from/$p" "$to/"
    "$triplet-strip" --strip-unneeded "$to/$(basename "$p")"
  done
  { printf '\xef\xbb\xbf'; sed 's/\r$//; s/$/\r/' packaging/windows/INSTALL.txt; } >"$to/INSTALL.txt"
  scripts/check-pe-deps.sh "$kind" "$to"/*.exe
  echo "packaged $to: $(cd "$to" && ls | tr '\n' ' ')"
}

for arch in $arches; do
  case "$arch" in
    i686) package win32 i686 i686-w64-mingw32 --pe32 ;;
    x86_64) package win64 x86_64 x86_64-w64-mingw32 --pe32plus ;;
  esac
done
