#!/usr/bin/env bash
# Installs the Debian packages of dist/debian/ into a fresh Debian bookworm
# root and checks them there, as an administrator would use them:
#  - apt-get install ./*.deb installs them with their dependencies;
#  - service user, folders (owner, modes), conffiles, enabled units;
#  - SvcLexora started by hand as the service user (a chroot has no systemd)
#    on the packaged registry file: lexora-client answers with state code 89;
#  - nxupd-publish runs; with the agent package, nxupd-pass runs a pass
#    against a small nginx site published with nxupd-publish;
#  - apt-get purge leaves no file the packages made outside
#    the users and data folders, and removes the service users.
# Prints one PASS or FAIL line per check; exit code 1 when any check fails.
# Needs root (chroot, mounts) and debootstrap; the pristine root is made once
# with debootstrap --variant=minbase and kept in build/packaging/bookworm-root
# (NXR_DEBIAN_ROOT_CACHE moves it); each run works on a copy of it.
#
#   scripts/package-debian.sh && tests/packaging/debian.sh
#     NXR_DEBIAN_MIRROR  mirror for debootstrap (default: the host's first Debian source)
#     NXR_KEEP_TEMP=1    keep the run's root (unmounted) for a look afterwards
set -uo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$repo"

if [ "$(id -u)" -ne 0 ]; then
  echo "FAIL setup: run as root (chroot and bind mounts)"
  exit 1
fi
debs=(dist/debian/*.deb)
if [ ! -f "${debs[0]}" ]; then
  echo "FAIL setup: no packages in dist/debian (run scripts/package-debian.sh)"
  exit 1
fi
for tool in debootstrap chroot mountpoint; do
  command -v "$tool" >/dev/null || { echo "FAIL setup: $tool is missing (run scripts/setup.sh)"; exit 1; }
done

. "$repo/tests/checks.sh"

cache="${NXR_DEBIAN_ROOT_CACHE:-$repo/build/packaging/bookworm-root}"
. "$repo/tests/packaging/bookworm-root.sh"
ensure_bookworm_root "$cache" || exit 1

work="$(mktemp -d "$repo/build/packaging/run.XXXXXX")"
root="$work/root"
mounts=()
bg_pids=()
cleanup() {
  local status=$? pid m i still=0
  for pid in "${bg_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    m="${mounts[i]}"
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null
  done
  for m in "${mounts[@]}"; do
    if mountpoint -q "$m"; then still=1; echo "still mounted: $m (the run's folder is kept)"; fi
  done
  if [ "$still" = 0 ]; then
    if [ "${NXR_KEEP_TEMP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

cp -a "$cache" "$root"
for m in proc sys dev dev/pts; do
  mkdir -p "$root/$m"
  case "$m" in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount --bind /sys "$root/sys" && mount -o remount,bind,ro "$root/sys" ;;
    *) mount --bind "/$m" "$root/$m" ;;
  esac
  mounts+=("$root/$m")
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
in_root() { timeout -k 10 "$1" chroot "$root" "${@:2}"; }
apt_root() { in_root 1200 env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 apt-get -q -y -o Dpkg::Use-Pty=0 "$@"; }

# What the root holds, less what package management itself keeps.
snapshot() {
  (cd "$root" && find . -xdev \
     \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./tmp -o -path ./run \
        -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \) -prune \
     -o -print) | LC_ALL=C sort
}

mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
has_agent=0
ls "$root"/tmp/debs/nexarel-agent_*.deb >/dev/null 2>&1 && has_agent=1
pkgs=($(for d in "$root"/tmp/debs/*.deb; do dpkg-deb -f "$d" Package; done))

apt_update() { apt_root update >"$work/update.log" 2>&1; }
check "apt-get update in the fresh root" apt_update
debs_in_root=$(cd "$root" && ls tmp/debs/*.deb | sed 's|^|/|')

if apt_root install $debs_in_root >"$work/install.log" 2>&1; then
  pass "apt-get install ${pkgs[*]} (with dependencies) in the fresh root"
else
  fail "apt-get install ${pkgs[*]}"
  tail -20 "$work/install.log"
  exit 1
fi
# The comparison after purge is about what our packages leave, not what their
# dependencies (installed and kept by apt) bring: a first purge leaves the
# dependencies in place, and the checks below start from there.
apt_root purge "${pkgs[@]}" >"$work/purge-first.log" 2>&1
rm -rf "$root/var/lib/nexarel"
snapshot >"$work/before.txt"
cp "$root/etc/passwd" "$work/passwd.before"
cp "$root/etc/group" "$work/group.before"
if apt_root install $debs_in_root >>"$work/install.log" 2>&1; then
  pass "apt-get install ${pkgs[*]} again after their purge"
else
  fail "apt-get install ${pkgs[*]} again after their purge"
  tail -20 "$work/install.log"
  exit 1
fi

installed() { in_root 60 dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in "${pkgs[@]}"; do check "$p is installed" installed "$p"; done

stat_is() {  # path owner:group mode
  [ "$(in_root 30 stat -c '%U:%G %a' "$1" 2>/dev/null)" = "$2 $3" ]
}
system_user() { in_root 30 getent passwd "$1" | grep -q ':/usr/sbin/nologin$'; }
conffile_of() { in_root 30 dpkg-query -W -f='${Conffiles}' "$1" | grep -q " $2 "; }
check "service user nexarel exists, with no login shell" system_user nexarel
check "users folder nexarel:nexarel 750" stat_is /var/lib/nexarel/users nexarel:nexarel 750
check "data folder nexarel:nexarel 750" stat_is /var/lib/nexarel/data nexarel:nexarel 750
check "settings folder nexarel:nexarel 750" stat_is /var/lib/nexarel/settings nexarel:nexarel 750
check "registry file is a conffile of nexarel-common" conffile_of nexarel-common /etc/nexarel/registry.ini
check "NXLexoraServiceUA enabled for multi-user.target" \
  test -L "$root/etc/systemd/system/multi-user.target.wants/NXLexoraServiceUA.service"
check "unit runs as nexarel, sandboxed" \
  grep -q '^User=nexarel$' "$root/lib/systemd/system/NXLexoraServiceUA.service"
# The units' directives as this host's systemd reads them (program and user
# replaced by ones the host has): no unknown or misspelt key.
unit_sound() {  # unit-file
  local d="$work/unit-check"
  mkdir -p "$d"
  sed 's|^ExecStart=.*|ExecStart=/bin/true|; s|^User=.*|User=root|; s|^Group=.*|Group=root|' "$1" >"$d/$(basename "$1")"
  timeout 60 systemd-analyze verify --man=no "$d/$(basename "$1")" >"$d/out.txt" 2>&1
  [ ! -s "$d/out.txt" ] || { cat "$d/out.txt"; false; }
}
sandboxed() {  # unit-file read-write-paths
  grep -qx 'ProtectSystem=strict' "$1" && grep -qx 'NoNewPrivileges=yes' "$1" &&
    grep -qx 'PrivateTmp=yes' "$1" && grep -qx 'ProtectHome=yes' "$1" && grep -qx "ReadWritePaths=$2" "$1"
}
if command -v systemd-analyze >/dev/null; then
  check "systemd reads every directive of NXLexoraServiceUA.service" \
    unit_sound "$root/lib/systemd/system/NXLexoraServiceUA.service"
fi
check "NXLexoraServiceUA confined to the users, data and settings folders" \
  sandboxed "$root/lib/systemd/system/NXLexoraServiceUA.service" \
  '/var/lib/nexarel/users /var/lib/nexarel/data /var/lib/nexarel/settings'

# ---- the server as its service user, on the packaged configuration ----------
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p i
  for i in $(seq 1 200); do
    p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    listening "$p" || listening $((p + 1)) || listening $((p + 2)) || { echo "$p"; return 0; }
  done
  return 1
}
port="$(free_port)"
# The administrator's settings: this port, loopback only.
in_root 30 su -s /bin/sh nexarel -c "umask 0027; printf '[TCP]\nPORT=$port\nBind=127.0.0.1\n' >/var/lib/nexarel/settings/Lexorium.ini"
timeout -k 5 300 chroot --userspec=nexarel:nexarel "$root" /bin/sh -c 'umask 0027; exec env -i NXR_REGISTRY_FILE=/etc/nexarel/registry.ini PATH=/usr/bin:/bin /usr/sbin/SvcLexora' \
  >"$work/svc.log" 2>&1 &
svc_pid=$!
bg_pids+=("$svc_pid")
answered=0
for i in $(seq 1 150); do
  if in_root 20 su -s /bin/sh nexarel -c "lexora-client -H 127.0.0.1 -p $port -t 2000 info" >"$work/info.txt" 2>&1; then
    answered=1
    break
  fi
  kill -0 "$svc_pid" 2>/dev/null || break
  sleep 0.2
done
check "lexora-client info answers the server started as nexarel" test "$answered" = 1
check "state code 89 (folders and settings file of the package are sound)" \
  grep -qE '^state code: *89\b' "$work/info.txt"
[ "$answered" = 1 ] || { cat "$work/info.txt"; cat "$work/svc.log"; }
in_root 30 su -s /bin/sh nexarel -c "printf '[Main]\r\nA=1\r\n' >/tmp/PROJECTS.INI && lexora-client -H 127.0.0.1 -p $port -t 5000 store /tmp/PROJECTS.INI" >/dev/null 2>&1
check "a stored data file lands in the data folder, owned by nexarel, not world-readable" \
  stat_is /var/lib/nexarel/data/PROJECTS.INI nexarel:nexarel 640
kill -TERM "$svc_pid" 2>/dev/null
ended=0
for i in $(seq 1 100); do kill -0 "$svc_pid" 2>/dev/null || { ended=1; break; }; sleep 0.1; done
check "SvcLexora ends on SIGTERM" test "$ended" = 1
wait "$svc_pid" 2>/dev/null
# A profile as the users' data that purge must keep.
in_root 30 su -s /bin/sh nexarel -c "printf 'profile' >/var/lib/nexarel/users/EmptyUser.str"

check "nxupd-publish runs" sh -c "timeout 60 chroot '$root' nxupd-publish --help >/dev/null 2>&1"

# ---- the agent -------------------------------------------------------------------
if [ "$has_agent" = 1 ]; then
  check "service user nexarel-upd exists, with no login shell" system_user nexarel-upd
  check "agent settings file is a conffile of nexarel-agent" conffile_of nexarel-agent /etc/nexarel/nxupd.ini
  check "upgrades folder nexarel-upd:nexarel-upd 2775" stat_is /var/lib/nexarel/upgrades nexarel-upd:nexarel-upd 2775
  check "agent settings file root:nexarel-upd 640" stat_is /etc/nexarel/nxupd.ini root:nexarel-upd 640
  check "LexoraUpdSvc confined to the upgrades folder" \
    sandboxed "$root/lib/systemd/system/LexoraUpdSvc.service" /var/lib/nexarel/upgrades
  if command -v systemd-analyze >/dev/null; then
    check "systemd reads every directive of LexoraUpdSvc.service" \
      unit_sound "$root/lib/systemd/system/LexoraUpdSvc.service"
  fi
  check "LexoraUpdSvc enabled for multi-user.target" \
    test -L "$root/etc/systemd/system/multi-user.target.wants/LexoraUpdSvc.service"
  check "desktop and autostart entries, icon" test -f "$root/usr/share/applications/nexarel-nxupd.desktop" \
    -a -f "$root/etc/xdg/autostart/nexarel-nxupd.desktop" -a -f "$root/usr/share/icons/hicolor/scalable/apps/nexarel-nxupd.svg"
  "$repo/tests/packaging/agent-pass.sh" "$root" "$work" && pass "nxupd-pass: a pass as nexarel-upd against nginx loads the published update" \
    || fail "nxupd-pass: a pass as nexarel-upd against nginx"
else
  echo "SKIP the agent's checks: no nexarel-agent package in dist/debian (its programs are not built yet)"
fi

# ---- purge -------------------------------------------------------------------------
if apt_root purge "${pkgs[@]}" >"$work/purge.log" 2>&1; then
  pass "apt-get purge ${pkgs[*]}"
else
  fail "apt-get purge"
  tail -20 "$work/purge.log"
fi
snapshot >"$work/after.txt"
comm -13 "$work/before.txt" "$work/after.txt" >"$work/left.txt"
comm -23 "$work/before.txt" "$work/after.txt" >"$work/gone.txt"
# What may stay: the users and data folders with what they hold, the upgrades
# folder, and the folder that holds them; and the account tools' backups of
# the account files, which adding and removing the service users leaves.
grep -vE '^\./var/lib/nexarel(/(users|data|upgrades)(/.*)?)?$|^\./etc/(passwd|group|shadow|gshadow)-$' \
  "$work/left.txt" >"$work/unexpected.txt"
check "purge leaves nothing but the users, data and upgrades folders" \
  sh -c "[ ! -s '$work/unexpected.txt' ] || { sed 's/^/  left: /' '$work/unexpected.txt'; false; }"
check "purge removes nothing that was there before" \
  sh -c "[ ! -s '$work/gone.txt' ] || { sed 's/^/  gone: /' '$work/gone.txt'; false; }"
check "the users' profile and the data file stay" \
  test -f "$root/var/lib/nexarel/users/EmptyUser.str" -a -f "$root/var/lib/nexarel/data/PROJECTS.INI"
check "the service users and groups are removed" \
  sh -c "diff -q '$work/passwd.before' '$root/etc/passwd' >/dev/null && diff -q '$work/group.before' '$root/etc/group' >/dev/null"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
