#!/usr/bin/env bash
# Installs the Debian packages of dist/debian/ into a bookworm root that runs
# its own systemd (PID 1 of a PID and mount namespace of its own), and checks
# them as an installed system runs them:
#  - apt-get install of the packages; both services active, each as its own
#    user, with the units' sandboxing as shipped;
#  - while the service is installed a user's start of NXUpdApp (the autostart
#    entry) ends at once and silently; once the service is masked it does not;
#  - a pass of the service against nginx (on loopback) started with control
#    code 255 through lexora-client (a queued signal, which this systemd
#    can carry), another through the control file (nxupd-config command 255);
#  - systemctl stop during a pass ends within the unit's time-out (systemd's
#    own verdict: Result=success);
#  - journalctl -u shows the agent's lines; nxupd-config set-proxy-password
#    keeps the settings file's owner, group and mode;
#  - apt-get purge leaves what README.Debian says, and a new installation
#    takes over the upgrades folder the purged user left.
# Prints one PASS or FAIL line per check; exit code 1 when any check fails.
# Needs root, debootstrap, unshare and nsenter, and nginx on the host. The
# pristine root is shared with debian.sh (build/packaging/bookworm-root); the
# same root with systemd installed is kept beside it (…-systemd) and copied
# for each run. Every mount lives in the namespace of the root's systemd (the
# root's own device nodes, a devpts instance of its own), so it vanishes with
# that process, before the run's folder is removed.
#
#   scripts/package-debian.sh && tests/packaging/debian-systemd.sh
#     NXR_KEEP_TEMP=1    keep the run's root for a look afterwards
set -uo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$repo"

if [ "$(id -u)" -ne 0 ]; then
  echo "FAIL setup: run as root (namespaces, chroot, mounts)"
  exit 1
fi
debs=(dist/debian/*.deb)
if [ ! -f "${debs[0]}" ]; then
  echo "FAIL setup: no packages in dist/debian (run scripts/package-debian.sh)"
  exit 1
fi
for tool in debootstrap unshare nsenter chroot timeout; do
  command -v "$tool" >/dev/null || { echo "FAIL setup: $tool is missing (run scripts/setup.sh)"; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || { echo "FAIL setup: nginx is missing (run scripts/setup.sh)"; exit 1; }

. "$repo/tests/checks.sh"

cache="${NXR_DEBIAN_ROOT_CACHE:-$repo/build/packaging/bookworm-root}"
. "$repo/tests/packaging/bookworm-root.sh"
ensure_bookworm_root "$cache" || exit 1

# The pristine root with systemd, made once; its mounts live in a mount
# namespace of their own and end with it.
syscache="$cache-systemd"
if [ ! -f "$syscache/.nxr-ready" ]; then
  echo "adding systemd to a copy of the pristine root in $syscache (once)"
  rm -rf "$syscache.tmp"
  cp -a "$cache" "$syscache.tmp"
  cp -L /etc/resolv.conf "$syscache.tmp/etc/resolv.conf"
  if ! timeout -k 10 1500 unshare --mount --propagation private /bin/sh -c '
      set -e
      mount -t proc proc "$1/proc"
      chroot "$1" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 apt-get -q -y update
      chroot "$1" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 apt-get -q -y -o Dpkg::Use-Pty=0 \
        install --no-install-recommends systemd adduser' sh "$syscache.tmp" >"$syscache.log" 2>&1; then
    echo "FAIL setup: systemd could not be installed in the root (see $syscache.log)"
    exit 1
  fi
  rm -rf "$syscache"
  mv "$syscache.tmp" "$syscache"
  touch "$syscache/.nxr-ready"
fi

mkdir -p "$repo/build/packaging"
work="$(mktemp -d "$repo/build/packaging/systemd.XXXXXX")"
root="$work/root"
boot_pid=""
init_pid=""
nginx_pid=""
site=""
cleanup() {
  local status=$? i
  [ -n "$nginx_pid" ] && { kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; }
  [ -n "$site" ] && rm -rf "$site"
  if [ -n "$init_pid" ] && kill -0 "$init_pid" 2>/dev/null; then
    # A halt asks the root's systemd to end; SIGKILL to the namespace's
    # PID 1 ends every process in it, and with them its mounts.
    timeout 20 nsenter -t "$init_pid" -m -p -r -w /bin/systemctl --no-block halt >/dev/null 2>&1
    for i in $(seq 1 100); do kill -0 "$init_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$init_pid" 2>/dev/null
  fi
  [ -n "$boot_pid" ] && wait "$boot_pid" 2>/dev/null
  if [ -n "$init_pid" ] && kill -0 "$init_pid" 2>/dev/null; then
    echo "the root's systemd still runs (pid $init_pid): $work is kept"
  elif [ "${NXR_KEEP_TEMP:-0}" = 1 ]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

cp -a "$syscache" "$root"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
grep -q localhost "$root/etc/hosts" 2>/dev/null ||
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >>"$root/etc/hosts"
# The root's systemd mounts a /tmp of its own: what goes in and out lies in /srv/nxr.
x=/srv/nxr
mkdir -p "$root$x/debs"
cp "${debs[@]}" "$root$x/debs/"
pkgs=($(for d in "$root$x"/debs/*.deb; do dpkg-deb -f "$d" Package; done))
if ! ls "$root$x"/debs/nexarel-agent_*.deb >/dev/null 2>&1; then
  echo "FAIL setup: no nexarel-agent package in dist/debian"
  exit 1
fi

# ---- boot ----------------------------------------------------------------------------
# Inside new PID and mount namespaces: the root becomes a mount point (the
# units' sandboxing builds its own namespaces from there), gets proc, sysfs,
# its own /dev made a mount point (so that systemd mounts no devtmpfs of the
# host's there) with a devpts instance of its own, and /dev/console leads to
# the root's own /dev/null. Then the root's systemd takes over as PID 1.
cat >"$work/boot.sh" <<'EOF'
set -e
R="$1"
mount --bind "$R" "$R"
mount -t proc proc "$R/proc"
mount -t sysfs sysfs "$R/sys"
mount --bind "$R/dev" "$R/dev"
mkdir -p "$R/dev/pts" "$R/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$R/dev/pts"
mount --bind "$R/dev/pts/ptmx" "$R/dev/ptmx"
mount -t tmpfs -o mode=1777 tmpfs "$R/dev/shm"
[ -e "$R/dev/console" ] || : >"$R/dev/console"
mount --bind "$R/dev/null" "$R/dev/console"
exec chroot "$R" /usr/bin/env -i container=nxr-test /lib/systemd/systemd --system --show-status=false
EOF
unshare --pid --fork --mount --propagation private /bin/sh "$work/boot.sh" "$root" \
  </dev/null >"$work/boot.log" 2>&1 &
boot_pid=$!
for i in $(seq 1 100); do
  init_pid="$(cat "/proc/$boot_pid/task/$boot_pid/children" 2>/dev/null | awk '{print $1}')"
  [ -n "$init_pid" ] && break
  sleep 0.1
done
if [ -z "$init_pid" ]; then
  echo "FAIL setup: the root's systemd did not start"
  cat "$work/boot.log"
  exit 1
fi
# A command inside the running root, bounded in time.
in_sys() {
  local t="$1"
  shift
  timeout -k 5 "$t" nsenter -t "$init_pid" -m -p -r -w \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 HOME=/root "$@"
}
as_user() {  # user command...
  local user="$1"
  shift
  in_sys 60 setpriv --reuid="$user" --regid="$user" --init-groups /usr/bin/env -i PATH=/usr/bin:/bin \
    NXR_REGISTRY_FILE=/etc/nexarel/registry.ini "$@"
}
state=""
for i in $(seq 1 120); do
  state="$(in_sys 10 systemctl is-system-running 2>/dev/null)"
  case "$state" in running | degraded) break ;; esac
  sleep 1
done
if [ "$state" = running ] || [ "$state" = degraded ]; then
  pass "the root's systemd is up ($state)"
else
  fail "the root's systemd is up (state: ${state:-none})"
  cat "$work/boot.log"
  exit 1
fi
[ "$state" = degraded ] && in_sys 30 systemctl --failed --no-legend --plain | sed 's/^/  failed unit (hardware): /'

# ---- install -------------------------------------------------------------------------
apt_sys() { in_sys 1200 env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Use-Pty=0 "$@"; }
apt_sys update >"$work/update.log" 2>&1
debs_in_root=$(cd "$root" && ls "${x#/}"/debs/*.deb | sed 's|^|/|')
if apt_sys install $debs_in_root >"$work/install.log" 2>&1; then
  pass "apt-get install ${pkgs[*]} under systemd"
else
  fail "apt-get install ${pkgs[*]} under systemd"
  tail -20 "$work/install.log"
  exit 1
fi

installed() { in_sys 60 dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in "${pkgs[@]}"; do check "$p is installed" installed "$p"; done

active() {  # unit
  local i
  for i in $(seq 1 60); do
    [ "$(in_sys 10 systemctl is-active "$1")" = active ] && return 0
    sleep 0.5
  done
  in_sys 10 systemctl status --no-pager "$1" | tail -15
  return 1
}
runs_as() {  # unit user
  local pid
  pid="$(in_sys 10 systemctl show -p MainPID --value "$1")"
  [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$(in_sys 10 stat -c %U "/proc/$pid")" = "$2" ]
}
sandboxed_as_shipped() {  # unit
  [ "$(in_sys 10 systemctl show -p ProtectSystem --value "$1")" = strict ] &&
    [ "$(in_sys 10 systemctl show -p ProtectHome --value "$1")" = yes ] &&
    [ "$(in_sys 10 systemctl show -p PrivateTmp --value "$1")" = yes ] &&
    [ "$(in_sys 10 systemctl show -p NoNewPrivileges --value "$1")" = yes ] &&
    [ -z "$(in_sys 10 systemctl show -p DropInPaths --value "$1")" ]
}
for u in NXLexoraServiceUA:nexarel LexoraUpdSvc:nexarel-upd; do
  unit="${u%%:*}"
  user="${u#*:}"
  check "$unit active" active "$unit"
  check "$unit runs as $user" runs_as "$unit" "$user"
  check "$unit runs with the unit's sandboxing as shipped (no drop-ins)" sandboxed_as_shipped "$unit"
done

# ---- which shape a user's start takes ------------------------------------------------
in_sys 30 adduser --quiet --disabled-password --gecos "" desk >/dev/null 2>&1
in_sys 30 adduser --quiet desk nexarel-upd >/dev/null 2>&1
as_user desk /usr/bin/NXUpdApp >"$work/desk1.out" 2>&1
rc=$?
check "with the packaged service a user's NXUpdApp ends at once and silently" \
  sh -c "[ $rc = 0 ] && [ ! -s '$work/desk1.out' ]"
[ -s "$work/desk1.out" ] && sed 's/^/  NXUpdApp: /' "$work/desk1.out"
in_sys 60 systemctl mask --now LexoraUpdSvc >/dev/null 2>&1
as_user desk /usr/bin/NXUpdApp >"$work/desk2.out" 2>&1
rc=$?
# No display here: the tray shape it now takes cannot open one, and says so.
check "with the service masked a user's NXUpdApp takes the tray shape" \
  sh -c "[ $rc != 0 ] || [ -s '$work/desk2.out' ]"
in_sys 60 systemctl unmask LexoraUpdSvc >/dev/null 2>&1
in_sys 60 systemctl start LexoraUpdSvc >/dev/null 2>&1
check "LexoraUpdSvc active again after unmask" active LexoraUpdSvc

# ---- settings file ---------------------------------------------------------------------
stat_is() { [ "$(in_sys 30 stat -c '%U:%G %a' "$1" 2>/dev/null)" = "$2 $3" ]; }
printf 'Sesame\n' >"$root/root/pw.txt"
in_sys 30 nxupd-config set-proxy-password --from-file /root/pw.txt >"$work/setpw.log" 2>&1
check "nxupd-config set-proxy-password keeps the settings file root:nexarel-upd 640" \
  stat_is /etc/nexarel/nxupd.ini root:nexarel-upd 640
check "the service can read its settings file" \
  as_user nexarel-upd /bin/sh -c 'test -r /etc/nexarel/nxupd.ini'

# ---- passes of the service against nginx -----------------------------------------------
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p i
  for i in $(seq 1 200); do
    p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    listening "$p" || listening $((p + 1)) || { echo "$p"; return 0; }
  done
  return 1
}
port="$(free_port)"
slow=$((port + 1))
mkdir -p "$root$x/upd"
head -c 300000 /dev/urandom >"$root$x/upd/base_17.dat"
head -c 2000000 /dev/urandom >"$root$x/upd/base_18.dat"
# Both sites are signed: the service checks them against the key the
# registry file names, and keeps the accepted sequence number in the unit's
# own state folder.
in_sys 30 nxupd-publish keygen --unencrypted --out $x/site.key >"$root$x/site.pub" 2>>"$work/publish.log"
in_sys 120 nxupd-publish --out $x/www --base-url "http://127.0.0.1:$port" --sign $x/site.key --state-dir $x/state-www \
  --file $x/upd/base_17.dat --id 17 --descr "Обновление 17" --updver 2 --part-size 65536 >"$work/publish.log" 2>&1
in_sys 120 nxupd-publish --out $x/www-slow --base-url "http://127.0.0.1:$slow" --sign $x/site.key --state-dir $x/state-slow \
  --file $x/upd/base_18.dat --id 18 --descr "Обновление 18" --updver 2 --part-size 65536 >>"$work/publish.log" 2>&1
# nginx's workers need a path they may read: a folder of its own.
site="$(mktemp -d "${TMPDIR:-/tmp}/nxr-site.XXXXXX")"
chmod 755 "$site"
mkdir -p "$site/tmp"
cp -r "$root$x/www" "$site/www"
cp -r "$root$x/www-slow" "$site/www-slow"
chmod -R a+rX "$site/www" "$site/www-slow"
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
  # Slow enough that a pass is still running when the service is stopped.
  server { listen 127.0.0.1:$slow; root $site/www-slow; limit_rate 16k; }
}
EOF
timeout -k 5 900 "$nginx_bin" -c "$site/nginx.conf" -p "$site" &
nginx_pid=$!
for i in $(seq 1 100); do listening "$port" && listening "$slow" && break; sleep 0.1; done

upgrades=/var/lib/nexarel/upgrades
set_server() { sed -i "/^UpdateServer=/d; /^\[SOFTWARE\\\\Nexarel\\\\ИСС КОРВИНА\\\\Client\]/a UpdateServer=http://127.0.0.1:$1" "$root/etc/nexarel/registry.ini"; }
set_server "$port"
sed -i "/^\[SOFTWARE\\\\Nexarel\\\\ИСС КОРВИНА\\\\Client\]/a UpdateKeys=$(cat "$root$x/site.pub")" "$root/etc/nexarel/registry.ini"
as_user nexarel-upd /bin/sh -c "printf '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><updateInfo><row id=\"1\"/></updateInfo></root>\n' >$upgrades/dbstate.xml"
arrived() {  # file-in-root original
  local i
  for i in $(seq 1 240); do
    cmp -s "$root$upgrades/$1" "$root$x/upd/$1" && return 0
    sleep 0.5
  done
  return 1
}
in_sys 30 lexora-client service code 255 --name LexoraUpdSvc >"$work/code255.log" 2>&1
check "lexora-client service code 255 reaches the service under systemd $(in_sys 10 systemctl --version | awk 'NR==1{print $2}')" \
  grep -q 'Control code 255 sent' "$work/code255.log"
grep -q 'Control code 255 sent' "$work/code255.log" || sed 's/^/  lexora-client: /' "$work/code255.log"
check "the pass started by code 255 loads the published update whole" arrived base_17.dat
owner_is() { [ "$(in_sys 30 stat -c '%U:%G' "$1" 2>/dev/null)" = "$2" ]; }
check "the update belongs to the service's user" owner_is "$upgrades/base_17.dat" nexarel-upd:nexarel-upd
trust_kept() {
  [ "$(in_sys 30 stat -c '%U %a' /var/lib/nexarel-upd 2>/dev/null)" = "nexarel-upd 700" ] &&
    grep -q '^sequence 1$' "$root/var/lib/nexarel-upd/updtrust.dat"
}
check "the signed site's sequence number is kept in the unit's StateDirectory (/var/lib/nexarel-upd, 0700)" trust_kept

# The health as a monitoring system reads it, from the running service's files.
status_is() {  # user expected-exit first-line-start json-needle
  local rc=0
  if [ "$1" = root ]; then
    in_sys 30 nxupd-config status --json >"$work/status.json" 2>&1 || rc=$?
    in_sys 30 nxupd-config status >"$work/status.txt" 2>&1 || true
  else
    local as=(setpriv --reuid="$1" --regid=nogroup --clear-groups /usr/bin/env -i PATH=/usr/bin:/bin
      NXR_REGISTRY_FILE=/etc/nexarel/registry.ini)
    in_sys 60 "${as[@]}" nxupd-config status --json >"$work/status.json" 2>&1 || rc=$?
    in_sys 60 "${as[@]}" nxupd-config status >"$work/status.txt" 2>&1 || true
  fi
  [ "$rc" = "$2" ] && head -1 "$work/status.txt" | grep -q "^$3" && grep -q "$4" "$work/status.json" ||
    { sed 's/^/  status: /' "$work/status.txt" "$work/status.json"; return 1; }
}
check "nxupd-config status as root: OK, the pass's outcome and the running service" \
  status_is root 0 'NXUPD OK - ' '"service":"running"'
check "nxupd-config status as another user: UNKNOWN, naming the trust state it may not read" \
  status_is nobody 3 'NXUPD UNKNOWN - ' 'updtrust.dat'

# A pass through the control file, stopped while it runs.
set_server "$slow"
touch "$work/before-255"
in_sys 30 nxupd-config command 255 >"$work/cmd255.log" 2>&1
started=0
for i in $(seq 1 120); do
  if [ -n "$(find "$root$upgrades/InParts" -type f -newer "$work/before-255" 2>/dev/null | head -1)" ]; then
    started=1
    break
  fi
  sleep 0.5
done
check "nxupd-config command 255 (the control file) starts a pass of the service" test "$started" = 1
in_sys 300 systemctl stop LexoraUpdSvc
stopped_cleanly() {
  [ "$(in_sys 10 systemctl show -p Result --value LexoraUpdSvc)" = success ] &&
    [ "$(in_sys 10 systemctl is-active LexoraUpdSvc)" = inactive ]
}
check "systemctl stop during a pass ends within the unit's time-out (Result=success)" stopped_cleanly
check "the stopped pass left no complete update 18" test ! -f "$root$upgrades/base_18.dat"
check "nxupd-config status after the stop: WARNING (the pass was cancelled), the service not running" \
  status_is root 1 'NXUPD WARNING - ' '"service":"stopped"'
in_sys 60 journalctl -u LexoraUpdSvc --no-pager -o cat >"$work/journal.txt" 2>&1
check "journalctl -u LexoraUpdSvc shows the agent's lines" grep -q '^NXUpdApp: service LexoraUpdSvc' "$work/journal.txt"
check "journalctl -u LexoraUpdSvc shows its stop" grep -q '^NXUpdApp: service ended' "$work/journal.txt"
in_sys 60 systemctl start LexoraUpdSvc >/dev/null 2>&1

# ---- purge and a new installation ------------------------------------------------------
if apt_sys purge "${pkgs[@]}" >"$work/purge.log" 2>&1; then
  pass "apt-get purge ${pkgs[*]}"
else
  fail "apt-get purge ${pkgs[*]}"
  tail -20 "$work/purge.log"
fi
check "purge removes the service user nexarel-upd" sh -c "! grep -q '^nexarel-upd:' '$root/etc/passwd'"
check "purge removes the agent's settings file" test ! -e "$root/etc/nexarel/nxupd.ini"
check "purge removes the service's state folder /var/lib/nexarel-upd" test ! -e "$root/var/lib/nexarel-upd"
check "purge keeps the upgrades folder and its updates" test -f "$root$upgrades/base_17.dat"
no_units() {
  [ ! -e "$root/lib/systemd/system/LexoraUpdSvc.service" ] && [ ! -e "$root/lib/systemd/system/NXLexoraServiceUA.service" ] &&
    [ "$(in_sys 10 systemctl is-active LexoraUpdSvc NXLexoraServiceUA | sort -u)" = inactive ]
}
check "purge leaves no unit of the packages, and none runs" no_units
# What a removed account leaves: ids that name nobody.
in_sys 30 chown -R 4321:4321 "$upgrades"
if apt_sys install $debs_in_root >>"$work/install.log" 2>&1; then
  pass "apt-get install again after the purge"
else
  fail "apt-get install again after the purge"
fi
check "the new installation takes over the upgrades folder" stat_is "$upgrades" nexarel-upd:nexarel-upd 2775
check "and what the removed user left in it" owner_is "$upgrades/base_17.dat" nexarel-upd:nexarel-upd
check "LexoraUpdSvc active after the new installation" active LexoraUpdSvc

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
