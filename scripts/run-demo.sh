#!/usr/bin/env bash
# Runs the whole system on a demo installation under ./run/demo/ (made afresh
# on every start): a local update site (nginx as this user on a free loopback
# port, serving a sample update made by nxupd-publish), the network server,
# and the update agent NXUpdApp in its service shape in the foreground, which
# runs one forced update pass against that site with its progress on the
# terminal and then stays up. Ctrl-C stops all of it.
#
# Usage: scripts/run-demo.sh [--no-build] [--size MiB]
# The tray shape on the same installation, for a desktop: scripts/run-tray.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=1
size_mib=24
while [ "$#" -gt 0 ]; do
  case "$1" in
    --no-build) build=0 ;;
    --size) size_mib="$2"; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "run-demo.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ "$build" = 1 ]; then
  scripts/build.sh release NXUpdApp nxupd-publish SvcLexora
fi
bin="$top/build/release"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

run="$top/run/demo"
# shellcheck source=scripts/demo-env.sh
source "$top/scripts/demo-env.sh"

pids=()
cleanup() {
  trap - INT TERM EXIT
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill -TERM "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "demo: stopped"
}
trap cleanup INT TERM EXIT

# A free loopback port, below the ephemeral range.
port=$(python3 - <<'PY'
import random, socket
for _ in range(200):
    p = random.randint(20000, 31999)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); s.close(); print(p); break
    except OSError:
        s.close()
PY
)
base="http://127.0.0.1:$port"

rm -rf "$run/www" "$run/upgrades" "$run/nginx" "$run/scratch"
mkdir -p "$run/www" "$run/upgrades" "$run/nginx/tmp" "$run/scratch" "$run/etc" "$run/install/Client" \
         "$run/users" "$run/data" "$run/program" "$run/common" "$run/systemd"

cat > "$run/registry.ini" <<EOT
[SOFTWARE\\Nexarel\\ИСС КОРВИНА]
Users=$run/users
Data=$run/data
ini=$run/etc/Lexorium.ini

[SOFTWARE\\Nexarel\\ИСС КОРВИНА\\Client]
UpgradesFolder=$run/upgrades
IniFile=$run/etc/nxupd.ini
Install Path=$run/install
UpdateServer=$base
EOT
# The HTTP downloader, limited to 4 MB/s so that the progress can be watched.
cat > "$run/etc/nxupd.ini" <<EOT
[AutoUpdate]
enabled=1
[AutoUpdateApp]
enabled=0
[HTTP]
BandwidthLimit=4096
EOT
# The installation holds update 1; update 2 is new on the site.
printf '<?xml version="1.0" encoding="UTF-8"?>\n<root><updateInfo><row id="1"/></updateInfo></root>\n' \
  > "$run/upgrades/dbstate.xml"

echo "demo: publishing a sample update of $size_mib MiB"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$run/scratch/base_2.dat"
"$bin/tools/nxupd-publish/nxupd-publish" -q --out "$run/www" --base-url "$base" --file "$run/scratch/base_2.dat" \
  --id 2 --updver 2 --part-size 1048576 --state 0 --date 01.12.2026

# Started by root, nginx would hand the requests to "nobody", which cannot
# read a checkout in root's home: its workers then stay root's, on this
# loopback-only demo site.
nginx_user=""
[ "$(id -u)" -eq 0 ] && nginx_user="user root root;"
cat > "$run/nginx/nginx.conf" <<EOT
daemon off;
$nginx_user
master_process on;
worker_processes 1;
pid $run/nginx/nginx.pid;
error_log $run/nginx/error.log info;
events { worker_connections 256; }
http {
  types { text/xml xml; }
  default_type application/octet-stream;
  access_log $run/nginx/access.log;
  client_body_temp_path $run/nginx/tmp;
  proxy_temp_path $run/nginx/tmp;
  fastcgi_temp_path $run/nginx/tmp;
  uwsgi_temp_path $run/nginx/tmp;
  scgi_temp_path $run/nginx/tmp;
  server {
    listen 127.0.0.1:$port;
    root $run/www;
  }
}
EOT
"$nginx_bin" -p "$run/nginx" -e "$run/nginx/error.log" -c "$run/nginx/nginx.conf" &
pids+=($!)
served=0
for _ in $(seq 100); do
  if curl -fsS -o /dev/null "$base/upload/update/xml/cvupd_2025.xml" 2>/dev/null; then served=1; break; fi
  sleep 0.1
done
if [ "$served" -ne 1 ]; then
  echo "demo: the update site does not serve its manifest; see $run/nginx/error.log" >&2
  exit 1
fi
echo "demo: update site $base (manifest $base/upload/update/xml/cvupd_2025.xml)"

"$bin/server/host/SvcLexora" 2> >(sed 's/^/server: /' >&2) &
pids+=($!)

# The service's unit goes into the demo's own unit folder; the caller's own
# group may control it there, so the agent takes its service shape.
"$bin/agent/app/NXUpdApp" -INSTALL -SILENT 2>/dev/null || true
"$bin/agent/app/NXUpdApp" --console &
agent=$!
pids+=($agent)
sleep 1
echo "demo: asking the agent for a forced pass (control file command 255)"
# magic 0x55AC, command 255, an empty user name (the service reads none)
printf '\xac\x55\xff\x00\x00\x00\x00\x00\x00\x00' > "$run/upgrades/downloadcomm.tmp"
mv "$run/upgrades/downloadcomm.tmp" "$run/upgrades/downloadcomm.log"

echo "demo: running; the update lands in $run/upgrades. Ctrl-C stops everything."
wait "$agent"
