#!/usr/bin/env bash
# Part of tests/packaging/debian.sh: in a root where the packages are
# installed, publishes an update with nxupd-publish, serves it with nginx on
# loopback and runs nxupd-pass as the agent's service user on the packaged
# registry file; true when the update arrives whole in the upgrades folder.
#   tests/packaging/agent-pass.sh ROOT WORK-FOLDER
set -uo pipefail
root="$1"
work="$2"
command -v nginx >/dev/null || command -v /usr/sbin/nginx >/dev/null || {
  echo "agent-pass.sh: nginx is not installed (run scripts/setup.sh)" >&2
  exit 1
}
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=""
for i in $(seq 1 200); do
  p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
  listening "$p" || { port="$p"; break; }
done
[ -n "$port" ] || exit 1

mkdir -p "$root/tmp/upd"
head -c 300000 /dev/urandom >"$root/tmp/upd/base_17.dat"
timeout 120 chroot "$root" nxupd-publish --out /tmp/www --base-url "http://127.0.0.1:$port" \
  --file /tmp/upd/base_17.dat --id 17 --descr "Обновление 17" --updver 2 --part-size 65536 \
  >"$work/publish.log" 2>&1 || { cat "$work/publish.log"; exit 1; }

# nginx's workers need a path they may read: a copy of the site in a folder of its own.
site="$(mktemp -d "${TMPDIR:-/tmp}/nxr-site.XXXXXX")"
chmod 755 "$site"
cp -r "$root/tmp/www/." "$site/www/" 2>/dev/null || cp -r "$root/tmp/www" "$site/www"
chmod -R a+rX "$site/www"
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
}
EOF
mkdir -p "$site/tmp"
timeout -k 5 600 "$nginx_bin" -c "$site/nginx.conf" -p "$site" &
nginx_pid=$!
trap 'kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; rm -rf "$site"' EXIT
for i in $(seq 1 100); do listening "$port" && break; sleep 0.1; done

# The installation's state: update 1 installed; 17 is new.
timeout 30 chroot "$root" su -s /bin/sh nexarel-upd -c \
  "printf '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><updateInfo><row id=\"1\"/></updateInfo></root>\n' >/var/lib/nexarel/upgrades/dbstate.xml"
timeout -k 5 300 chroot --userspec=nexarel-upd:nexarel-upd "$root" /usr/bin/env -i \
  NXR_REGISTRY_FILE=/etc/nexarel/registry.ini PATH=/usr/bin:/bin \
  /usr/bin/nxupd-pass --mode xml --server "http://127.0.0.1:$port" --pause-ms 100 -q >"$work/pass.log" 2>&1
rc=$?
if [ "$rc" != 0 ] || ! cmp -s "$root/tmp/upd/base_17.dat" "$root/var/lib/nexarel/upgrades/base_17.dat"; then
  echo "nxupd-pass exit code $rc:"
  cat "$work/pass.log"
  ls -la "$root/var/lib/nexarel/upgrades"
  exit 1
fi
exit 0
