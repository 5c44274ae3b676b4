#!/usr/bin/env bash
# Builds the Debian packages from the release build into dist/debian/:
#   nexarel-common   the registry file /etc/nexarel/registry.ini (conffile)
#   nexarel-server   SvcLexora, AppLexora, lexora-client, the NXLexoraServiceUA unit
#   nexarel-agent    NXUpdApp, nxupd-pass, nxupd-config, the LexoraUpdSvc unit,
#                    desktop and autostart entries (only when all three are built)
#   nexarel-publish  nxupd-publish
# Each package is staged under build/debian/<package>/ and built with
# dpkg-deb --root-owner-group; dependencies come from dpkg-shlibdeps; every
# time stamp is the changelog's date, so the same build gives the same files.
# Builds the programs first (release preset, -j2) unless --no-build is given,
# and runs lintian on the result unless --no-lintian is given (fails on errors).
#   scripts/package-debian.sh [--no-build] [--no-lintian]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

build=1
run_lintian=1
for a in "$@"; do
  case "$a" in
    --no-build) build=0 ;;
    --no-lintian) run_lintian=0 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package-debian.sh: unknown argument $a" >&2; exit 2 ;;
  esac
done

src=packaging/debian
bdir=build/release
stage_root=build/debian
out=dist/debian
jobs="${NXR_BUILD_JOBS:-2}"

for tool in dpkg-deb dpkg-shlibdeps dpkg-parsechangelog fakeroot; do
  command -v "$tool" >/dev/null || {
    echo "package-debian.sh: $tool is missing (run scripts/setup.sh)" >&2
    exit 1
  }
done

version="$(dpkg-parsechangelog -l "$src/changelog" -S Version)"
SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l "$src/changelog" -S Timestamp)"
export SOURCE_DATE_EPOCH
arch="$(dpkg --print-architecture)"
maintainer="$(dpkg-parsechangelog -l "$src/changelog" -S Maintainer)"

server_targets=(SvcLexora AppLexora lexora-client)
agent_targets=(NXUpdApp nxupd-pass nxupd-config)
publish_targets=(nxupd-publish)

# Targets the build system knows (the agent's programs may not exist yet).
known_targets() { cmake --build "$bdir" --target help 2>/dev/null | sed -n 's/^\([A-Za-z0-9_.+-]*\): .*/\1/p'; }

if [ "$build" = 1 ]; then
  [ -f "$bdir/build.ninja" ] || cmake --preset release >/dev/null
  known="$(known_targets)"
  want=("${server_targets[@]}" "${publish_targets[@]}")
  for t in "${agent_targets[@]}"; do
    if grep -qx "$t" <<<"$known"; then want+=("$t"); fi
  done
  cmake --build "$bdir" -j "$jobs" --target "${want[@]}"
fi

# The built program of a target: the executable of that name in the build tree.
program() {
  find "$bdir" -path "$bdir/CMakeFiles" -prune -o -type f -name "$1" -perm -u+x -print 2>/dev/null | head -1
}

rm -rf "$stage_root" "$out"
mkdir -p "$stage_root" "$out"
umask 022

# stage_file SOURCE PACKAGE DEST MODE
stage_file() {
  install -D -m "$4" "$1" "$stage_root/$2$3"
}
stage_program() {  # PROGRAM PACKAGE DEST
  stage_file "$1" "$2" "$3" 0755
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage_root/$2$3"
}
stage_man() {  # PACKAGE PAGE (packaging/debian/man/NAME.SECTION)
  local sec="${2##*.}"
  install -d "$stage_root/$1/usr/share/man/man$sec"
  gzip -9nc "$src/man/$2" >"$stage_root/$1/usr/share/man/man$sec/$2.gz"
}
stage_docs() {  # PACKAGE [extra files...]
  local pkg="$1" doc="$stage_root/$1/usr/share/doc/$1" f
  shift
  install -d "$doc"
  install -m 0644 "$src/copyright" "$doc/copyright"
  gzip -9nc "$src/changelog" >"$doc/changelog.gz"
  for f in "$@"; do install -m 0644 "$f" "$doc/$(basename "$f")"; done
}
# Depends computed from the shared libraries the programs load.
shlib_depends() {
  local tmp line
  tmp="$(mktemp -d)"
  mkdir "$tmp/debian"
  printf 'Source: nexarel\n\nPackage: nexarel\nArchitecture: any\n' >"$tmp/debian/control"
  line="$(cd "$tmp" && dpkg-shlibdeps -O "${@/#/$root/}" 2>/dev/null)"
  rm -rf "$tmp"
  sed -n 's/^shlibs:Depends=//p' <<<"$line"
}
# finish PACKAGE ARCH SECTION DEPENDS SUMMARY DESCRIPTION-FILE-TEXT
finish() {
  local pkg="$1" pkg_arch="$2" section="$3" depends="$4" summary="$5" descr="$6"
  local dir="$stage_root/$pkg" size s
  mkdir -p "$dir/DEBIAN"
  for s in postinst prerm postrm; do
    if [ -f "$src/${pkg#nexarel-}/$s" ]; then install -m 0755 "$src/${pkg#nexarel-}/$s" "$dir/DEBIAN/$s"; fi
  done
  if [ -d "$dir/etc" ]; then
    (cd "$dir" && find etc -type f | sort | sed 's|^|/|') >"$dir/DEBIAN/conffiles"
    [ -s "$dir/DEBIAN/conffiles" ] || rm -f "$dir/DEBIAN/conffiles"
  fi
  (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | LC_ALL=C sort |
     xargs -r -d '\n' md5sum) >"$dir/DEBIAN/md5sums"
  size="$(du -sk --exclude=DEBIAN "$dir" | cut -f1)"
  {
    echo "Package: $pkg"
    echo "Source: nexarel"
    echo "Version: $version"
    echo "Architecture: $pkg_arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $size"
    [ -z "$depends" ] || echo "Depends: $depends"
    echo "Section: $section"
    echo "Priority: optional"
    echo "Description: $summary"
    printf '%s\n' "$descr" | sed 's/^$/./; s/^/ /'
  } >"$dir/DEBIAN/control"
  find "$dir" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$dir" "$out/${pkg}_${version}_${pkg_arch}.deb" >/dev/null
  echo "built $out/${pkg}_${version}_${pkg_arch}.deb"
}

# ---- nexarel-common ------------------------------------------------------------
stage_file "$src/common/registry.ini" nexarel-common /etc/nexarel/registry.ini 0644
install -d "$stage_root/nexarel-common/var/lib/nexarel"
stage_docs nexarel-common docs/admin.md
finish nexarel-common all misc "" "registry file of the Nexarel network server and update agent" \
"The programs of the Nexarel reference system read their folders and settings
files from one registry file, /etc/nexarel/registry.ini, whose sections are
key paths. This package holds that file for the network server and the update
agent, naming folders under /var/lib/nexarel."

# ---- nexarel-server --------------------------------------------------------------
bins=()
for t in "${server_targets[@]}"; do
  p="$(program "$t")"
  [ -n "$p" ] || { echo "package-debian.sh: $t is not built in $bdir" >&2; exit 1; }
  bins+=("$p")
done
stage_program "${bins[0]}" nexarel-server /usr/sbin/SvcLexora
stage_program "${bins[1]}" nexarel-server /usr/bin/AppLexora
stage_program "${bins[2]}" nexarel-server /usr/bin/lexora-client
stage_file "$src/server/NXLexoraServiceUA.service" nexarel-server /lib/systemd/system/NXLexoraServiceUA.service 0644
stage_man nexarel-server SvcLexora.8
stage_man nexarel-server AppLexora.1
stage_man nexarel-server lexora-client.1
stage_docs nexarel-server "$src/server/README.Debian"
deps="$(shlib_depends "$stage_root/nexarel-server/usr/sbin/SvcLexora" \
  "$stage_root/nexarel-server/usr/bin/AppLexora" "$stage_root/nexarel-server/usr/bin/lexora-client")"
finish nexarel-server "$arch" net \
  "$deps, adduser, init-system-helpers (>= 1.54~), nexarel-common (= $version)" \
  "network server sharing one reference-database installation" \
"The Nexarel network server lets the workstations of a local network share one
installation of the reference system: client programs exchange enciphered
requests with it over TCP to learn where the database lies, to fetch and store
users' profiles and files of a shared data folder, and to lock projects.

This package runs the server as the systemd service NXLexoraServiceUA under
its own system user, confined to its folders under /var/lib/nexarel. It also
holds AppLexora, the same server for one desktop session, and lexora-client,
the command-line client for checks, administration and load tests."

# ---- nexarel-publish --------------------------------------------------------------
p="$(program nxupd-publish)"
[ -n "$p" ] || { echo "package-debian.sh: nxupd-publish is not built in $bdir" >&2; exit 1; }
stage_program "$p" nexarel-publish /usr/bin/nxupd-publish
stage_man nexarel-publish nxupd-publish.1
stage_docs nexarel-publish docs/publisher.md docs/nginx/nexarel-updates.conf
deps="$(shlib_depends "$stage_root/nexarel-publish/usr/bin/nxupd-publish")"
finish nexarel-publish "$arch" utils "$deps" "publisher of updates for the Nexarel update agent" \
"nxupd-publish turns an update file into the manifest, parts lists and part
documents that the Nexarel update agent downloads, in a folder that any static
HTTP server can serve as it is. Publishing an update again replaces it without
disturbing agents in the middle of a download."

# ---- nexarel-agent ------------------------------------------------------------------
agent_bins=()
missing=()
for t in "${agent_targets[@]}"; do
  p="$(program "$t")"
  if [ -n "$p" ]; then agent_bins+=("$p"); else missing+=("$t"); fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "package-debian.sh: nexarel-agent skipped: ${missing[*]} not built in $bdir"
else
  stage_program "${agent_bins[0]}" nexarel-agent /usr/bin/NXUpdApp
  stage_program "${agent_bins[1]}" nexarel-agent /usr/bin/nxupd-pass
  stage_program "${agent_bins[2]}" nexarel-agent /usr/bin/nxupd-config
  stage_file "$src/agent/LexoraUpdSvc.service" nexarel-agent /lib/systemd/system/LexoraUpdSvc.service 0644
  stage_file "$src/agent/nxupd.ini" nexarel-agent /etc/nexarel/nxupd.ini 0644
  stage_file "$src/agent/nexarel-nxupd.desktop" nexarel-agent /usr/share/applications/nexarel-nxupd.desktop 0644
  stage_file "$src/agent/nexarel-nxupd-autostart.desktop" nexarel-agent /etc/xdg/autostart/nexarel-nxupd.desktop 0644
  # The agent's own icons when its sources have them, else ours.
  icon_svg="$(find agent -type f -iname 'nexarel-nxupd.svg' 2>/dev/null | head -1)"
  [ -n "$icon_svg" ] || icon_svg="$src/icons/nexarel-nxupd.svg"
  stage_file "$icon_svg" nexarel-agent /usr/share/icons/hicolor/scalable/apps/nexarel-nxupd.svg 0644
  for png in $(find agent -type f -iname 'nexarel-nxupd-*.png' 2>/dev/null); do
    sz="$(basename "$png" .png)"; sz="${sz##*-}"   # nexarel-nxupd-48.png -> 48
    stage_file "$png" nexarel-agent "/usr/share/icons/hicolor/${sz}x${sz}/apps/nexarel-nxupd.png" 0644
  done
  stage_man nexarel-agent NXUpdApp.1
  stage_man nexarel-agent nxupd-pass.1
  stage_man nexarel-agent nxupd-config.1
  stage_docs nexarel-agent "$src/agent/README.Debian"
  deps="$(shlib_depends "$stage_root/nexarel-agent/usr/bin/NXUpdApp" \
    "$stage_root/nexarel-agent/usr/bin/nxupd-pass" "$stage_root/nexarel-agent/usr/bin/nxupd-config")"
  finish nexarel-agent "$arch" net \
    "$deps, adduser, init-system-helpers (>= 1.54~), nexarel-common (= $version)" \
    "update agent of the Nexarel reference system" \
"The update agent keeps an installation of the reference system up to date: on
a schedule, or when the user asks, it fetches the maker's manifest of updates
over HTTP, downloads the parts of each new update, verifies them by their MD5
digests and joins them into the update file in the upgrades folder.

It runs as the systemd service LexoraUpdSvc under its own system user, or as a
tray program in a desktop session. nxupd-config shows and changes the agent's
settings and steers a running agent; nxupd-pass runs one update pass from the
command line."
fi

if [ "$run_lintian" = 1 ]; then
  if command -v lintian >/dev/null; then
    echo "== lintian"
    lintian_out="$(lintian --tag-display-limit 0 "$out"/*.deb 2>&1 || true)"
    printf '%s\n' "$lintian_out"
    if grep -q '^E: ' <<<"$lintian_out"; then
      echo "package-debian.sh: lintian reports errors" >&2
      exit 1
    fi
  else
    echo "package-debian.sh: lintian is not installed; not checked (run scripts/setup.sh)" >&2
  fi
fi
