#!/usr/bin/env bash
# Builds the Windows installer packages with wixl:
#   dist/msi/i686/nexarel-server-<version>.msi   from build/win32 (the deliverables)
#   dist/msi/i686/nexarel-agent-<version>.msi    (only when the agent's programs are built)
#   dist/msi/x86_64/...                          the same packages around the build/win64
#                                                programs, which tests run under wine64
# Every package is the same 32-bit (Intel) installer: per machine, Russian
# (code page 1251), registry values in the 32-bit view. The version is the
# one of packaging/debian/changelog.
# Builds the programs first (-j2) and packs them with scripts/package-windows.sh
# unless --no-build is given; --arch i686 or --arch x86_64 makes that
# architecture's packages only.
#   scripts/package-msi.sh [--no-build] [--arch i686|x86_64]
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
        *) echo "package-msi.sh: --arch takes i686 or x86_64" >&2; exit 2 ;;
      esac ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package-msi.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
preset_of() { [ "$1" = i686 ] && echo win32 || echo win64; }

for tool in wixl msibuild msiinfo python3 dpkg-parsechangelog; do
  command -v "$tool" >/dev/null || {
    echo "package-msi.sh: $tool is missing (run scripts/setup.sh)" >&2
    exit 1
  }
done

version="$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)"
jobs="${NXR_BUILD_JOBS:-2}"
agent_targets=(NXUpdApp nxupd-pass nxupd-config)

known_targets() { cmake --build "$1" --target help 2>/dev/null | sed -n 's/^\([A-Za-z0-9_.+-]*\): .*/\1/p'; }

if [ "$build" = 1 ]; then
  for arch in $arches; do
    preset="$(preset_of "$arch")"
    [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
    want=(SvcLexora AppLexora lexora-client)
    known="$(known_targets "build/$preset")"
    for t in "${agent_targets[@]}"; do
      if grep -qx "$t" <<<"$known"; then want+=("$t"); fi
    done
    cmake --build "build/$preset" -j "$jobs" --target "${want[@]}"
  done
fi
for arch in $arches; do scripts/package-windows.sh --no-build --arch "$arch" >/dev/null; done

work="$(mktemp -d "${TMPDIR:-/tmp}/nxr-msi.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# wixl stores no text outside ASCII in the tables of a package (it drops such
# text or stops), so the texts go in afterwards: wixl builds from a copy whose
# non-ASCII attribute values are replaced by tokens; the database gets code
# page 1251; every table holding a token is exported, given its texts back
# and imported again; the summary gets the product name and language 1049.
tokenize() {  # in.wxs out.wxs map.tsv
  python3 - "$@" <<'EOF'
import re, sys
src, out, mapfile = sys.argv[1:4]
text = open(src, encoding='utf-8').read()
texts = []
def repl(m):
    value = m.group(2)
    if all(ord(c) < 128 for c in value):
        return m.group(0)
    value.encode('cp1251')  # refuses a text the installer's code page cannot hold
    texts.append(value)
    return '%s="NXRTXT%03dZ"' % (m.group(1), len(texts))
text = re.sub(r'(\w+)="([^"]*)"', repl, text)
open(out, 'w', encoding='utf-8').write(text)
with open(mapfile, 'w', encoding='utf-8') as f:
    for i, t in enumerate(texts, 1):
        f.write('NXRTXT%03dZ\t%s\n' % (i, t.replace('&quot;', '"').replace('&amp;', '&')))
EOF
}
untokenize_file() {  # map.tsv file
  python3 - "$@" <<'EOF'
import sys
mapfile, path = sys.argv[1:3]
pairs = [l.rstrip('\n').split('\t', 1) for l in open(mapfile, encoding='utf-8') if l.strip()]
data = open(path, encoding='utf-8', newline='').read()
for token, text in pairs:
    data = data.replace(token, text)
open(path, 'w', encoding='utf-8', newline='').write(data)
EOF
}

build_msi() {  # wxs sourcedir out.msi [component-left-out]
  local wxs="$1" from="$2" msi="$3" drop="${4:-}" name t
  local tmp="$work/$(basename "$msi" .msi)"
  mkdir -p "$tmp/tables"
  if [ -n "$drop" ]; then
    sed "/<!-- begin $drop -->/,/<!-- end $drop -->/d" "$wxs" >"$tmp/source.wxs"
  else
    cp "$wxs" "$tmp/source.wxs"
  fi
  tokenize "$tmp/source.wxs" "$tmp/package.wxs" "$tmp/texts.tsv"
  wixl -a x86 -D Version="$version" -D SourceDir="$from" -o "$msi" "$tmp/package.wxs" 2> >(grep -v 'WARNING\|^$' >&2)
  # wixl takes no Condition inside a Component: a comment line
  # "component-condition ID: EXPRESSION" of the source sets it instead.
  sed -n 's/^ *component-condition \([A-Za-z0-9_.]*\): \(.*[^ ]\) *$/\1\t\2/p' "$tmp/source.wxs" |
    while IFS=$'\t' read -r id cond; do
      msibuild "$msi" -q "UPDATE \`Component\` SET \`Condition\` = '$cond' WHERE \`Component\` = '$id'"
    done
  # Nor does it mark properties secure: a comment line "secure-properties:
  # A;B" adds the public properties an administrator sets on the command line
  # to those passed on to the installation's server side.
  local secure
  secure="$(sed -n 's/^ *secure-properties: *\([A-Z0-9_;]*\) *$/\1/p' "$tmp/source.wxs" | head -1)"
  if [ -n "$secure" ]; then
    msibuild "$msi" -q "UPDATE \`Property\` SET \`Value\` = '$(msiinfo export "$msi" Property | sed -n 's/^SecureCustomProperties\t\(.*\)\r$/\1/p');$secure' WHERE \`Property\` = 'SecureCustomProperties'"
  fi
  # Nor has it AllowSameVersionUpgrades: the upgrade rule's upper version is
  # made inclusive, so that a package of the same version (a rebuild, with a
  # product code of its own) replaces the installed one instead of going
  # beside it.
  msiinfo export "$msi" Upgrade >"$tmp/tables/Upgrade.idt"
  sed -i 's/^\(\([^\t]*\t\)\{4\}\)1\(\t[^\t]*\tWIX_UPGRADE_DETECTED\r\)$/\1513\3/' "$tmp/tables/Upgrade.idt"
  msibuild "$msi" -i "$tmp/tables/Upgrade.idt"
  printf '\r\n\r\n1251\t_ForceCodepage\r\n' >"$tmp/tables/_ForceCodepage.idt"
  msibuild "$msi" -i "$tmp/tables/_ForceCodepage.idt"
  for t in $(msiinfo tables "$msi"); do
    case "$t" in _*) continue ;; esac
    msiinfo export "$msi" "$t" >"$tmp/tables/$t.idt"
    if grep -q 'NXRTXT[0-9]*Z' "$tmp/tables/$t.idt"; then
      untokenize_file "$tmp/texts.tsv" "$tmp/tables/$t.idt"
      msibuild "$msi" -i "$tmp/tables/$t.idt"
    fi
  done
  name="$(msiinfo export "$msi" Property | sed -n 's/^ProductName\t\(.*\)\r$/\1/p')"
  msibuild "$msi" -s "$name" "Nexarel" "Intel;1049" "{$(python3 -c 'import uuid; print(str(uuid.uuid4()).upper())')}"
  if msiinfo export "$msi" Property | grep -q 'NXRTXT'; then
    echo "package-msi.sh: texts left as tokens in $msi" >&2
    exit 1
  fi
  echo "built $msi"
}

# The agent's programs, stripped, in a folder of their own per build.
for arch in $arches; do
  preset="$(preset_of "$arch")" triplet="$arch-w64-mingw32"
  out="dist/msi/$arch"
  rm -rf "$out"
  mkdir -p "$out"
  build_msi packaging/msi/server.wxs "dist/windows-$arch" "$out/nexarel-server-$version.msi"

  # (wixl takes sources relative to the current folder only)
  agent_dir="build/msi/agent-$arch"
  rm -rf "$agent_dir"
  mkdir -p "$agent_dir"
  missing=()
  for t in "${agent_targets[@]}"; do
    exe="$(find "build/$preset" -path "build/$preset/CMakeFiles" -prune -o -type f -name "$t.exe" -print 2>/dev/null | head -1)"
    if [ -z "$exe" ]; then missing+=("$t.exe"); continue; fi
    cp "$exe" "$agent_dir/"
    "$triplet-strip" --strip-unneeded "$agent_dir/$t.exe"
  done
  # The install notes (both programs') as the server's package has them.
  cp "dist/windows-$arch/INSTALL.txt" "$agent_dir/"
  # The default settings file that the installer writes (administrator-owned).
  cp packaging/msi/NXUpdApp.ini "$agent_dir/"
  # nxupd-pass is a tool for checks; the package goes without it where the
  # Windows build has none.
  drop=""
  [ -f "$agent_dir/nxupd-pass.exe" ] || drop=nxupd-pass
  if [ ! -f "$agent_dir/NXUpdApp.exe" ] || [ ! -f "$agent_dir/nxupd-config.exe" ]; then
    echo "package-msi.sh: agent package skipped for $arch: ${missing[*]} not built in build/$preset"
  else
    [ "${#missing[@]}" -eq 0 ] || echo "package-msi.sh: agent package for $arch without ${missing[*]} (not built in build/$preset)"
    scripts/check-pe-deps.sh "$( [ "$arch" = i686 ] && echo --pe32 || echo --pe32plus)" "$agent_dir"/*.exe
    build_msi packaging/msi/agent.wxs "$agent_dir" "$out/nexarel-agent-$version.msi" $drop
  fi
done
