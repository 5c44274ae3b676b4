#!/usr/bin/env bash
# Runs the whole system on a demo installation under ./run/demo/ (made afresh
# on every start): a local update site (nginx as this user on a free loopback
# port, serving a sample update made and signed by nxupd-publish), the network
# server, and the update agent NXUpdApp in its service shape in the foreground,
# which runs one forced update pass against that site with its progress on the
# terminal, says how the pass ended, and then stays up. Ctrl-C stops all of it.
#
# The site is signed: on the first run the demo makes a root key and a signing
# key in run/demo/keys/ (unencrypted, its owner's alone; kept between runs),
# publishes root document 1 (the root key hands signing to the signing key)
# and signs the site with the signing key; the demo installation trusts the
# root key (UpdateKeys) and the site's name (UpdateSite), so its pass checks
# every byte it takes. The agent's log goes to run/demo/agent.log as well.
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
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "run-demo.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ "$build" = 1 ]; then
  scripts/build.sh release NXUpdApp nxupd-publish SvcLexora
fi
bin="$top/build/release"
pub="$bin/tools/nxupd-publish/nxupd-publish"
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

# The site starts afresh, and so do the publisher's record of it and what the
# agent accepted of the last one (its trust state); the keys stay.
rm -rf "$run/www" "$run/upgrades" "$run/nginx" "$run/scratch" "$run/publisher" "$run/state" "$run/cache"
mkdir -p "$run/www" "$run/upgrades" "$run/nginx/tmp" "$run/scratch" "$run/etc" "$run/install/Client" \
         "$run/users" "$run/data" "$run/program" "$run/common" "$run/systemd"

# ---- the demo's keys: made once, kept in run/demo/keys (its owner's alone)
site_name=demo
keys="$run/keys"
mkdir -p "$keys"
chmod 700 "$keys"
make_key() {  # name: keys/<name>.key and its public key keys/<name>.pub
  local key="$keys/$1.key"
  if [ ! -f "$key" ]; then
    echo "demo: making the $1 key $key"
    (umask 077 && "$pub" keygen --unencrypted --out "$key" >"$keys/$1.pub")
  fi
  chmod 600 "$key"
  if [ ! -s "$keys/$1.pub" ]; then "$pub" pubkey "$key" >"$keys/$1.pub"; fi
}
make_key root
make_key signing
root_pub=$(head -n 1 "$keys/root.pub")
signing_pub=$(head -n 1 "$keys/signing.pub")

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
UpdateKeys=$root_pub
UpdateSite=$site_name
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

# Root document 1 of the site: made, signed by the root key (offline, on a
# real site), published; the installation's UpdateKeys (the root key) are
# root version 0, which root 1 hands signing to the signing key. The
# publisher's record of the site (its state folder) is kept beside the site.
echo "demo: publishing root document 1 of the site \"$site_name\": root key $root_pub, signing key $signing_pub"
# (Their notes are shown only when one of them fails.)
quietly() { local out; if ! out=$("$@" 2>&1); then printf '%s\n' "$out" >&2; return 1; fi; }
state=(--state-dir "$run/publisher")
root1="$run/scratch/root-1.root"
quietly "$pub" root new "${state[@]}" --site-name "$site_name" --root-key "$root_pub" --root-threshold 1 \
  --signing-key "$signing_pub" --signing-threshold 1 --out-file "$root1"
quietly "$pub" root sign "$root1" --key "$keys/root.key"
quietly "$pub" root publish "$root1" "${state[@]}" --out "$run/www" --key "$root_pub" --keys-threshold 1

echo "demo: publishing a sample update of $size_mib MiB, signed with the signing key"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$run/scratch/base_2.dat"
"$pub" -q --out "$run/www" --base-url "$base" --file "$run/scratch/base_2.dat" \
  --id 2 --updver 2 --part-size 1048576 --state 0 --date 01.12.2026 \
  --sign "$keys/signing.key" "${state[@]}" --site-name "$site_name"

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
"$bin/agent/app/NXUpdApp" --console 2> >(tee "$run/agent.log" >&2) &
agent=$!
pids+=($agent)
# Says how the pass ended, once its state record shows an outcome.
(
  for _ in $(seq 2400); do
    state=$(od -An -t d4 -N 4 "$run/upgrades/downloadstate.log" 2>/dev/null | tr -d ' ' || true)
    if [ -n "$state" ] && [ "$state" != 1 ]; then
      case "$state" in
        2) what="all updates in place" ;;
        0) what="nothing new to download" ;;
        *) what="see $run/agent.log and the state codes in docs/admin.md" ;;
      esac
      echo "demo: the pass ended in state $state ($what)"
      if [ -f "$run/state/updtrust.dat" ]; then
        echo "demo: the site was checked; the agent's trust state $run/state/updtrust.dat:"
        sed -n '2,4s/^/demo:   /p' "$run/state/updtrust.dat"   # root, site, sequence
      elif grep -q 'not checked' "$run/agent.log"; then
        echo "demo: the site was NOT checked (see $run/agent.log)"
      fi
      # What a monitoring system would read of it (the plugin line).
      status_line=$("$bin/tools/nxupd-config/nxupd-config" status --trust-state "$run/state/updtrust.dat" 2>/dev/null |
        head -1 || true)
      echo "demo: nxupd-config status: $status_line"
      break
    fi
    sleep 0.25
  done
) &
pids+=($!)
sleep 1
echo "demo: asking the agent for a forced pass (control file command 255)"
# magic 0x55AC, command 255, an empty user name (the service reads none)
printf '\xac\x55\xff\x00\x00\x00\x00\x00\x00\x00' > "$run/upgrades/downloadcomm.tmp"
mv "$run/upgrades/downloadcomm.tmp" "$run/upgrades/downloadcomm.log"

echo "demo: running; the update lands in $run/upgrades. Ctrl-C stops everything."
wait "$agent"
