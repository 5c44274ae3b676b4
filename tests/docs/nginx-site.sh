#!/usr/bin/env bash
# The shipped nginx configuration of an update site (docs/nginx/nexarel-updates.conf)
# serving a signed site that nxupd-publish made: content types and caching
# headers as the configuration promises, `nxupd-publish verify --url` through
# it, and one pass of each downloader (nxupd-pass --mode http and --mode xml,
# with the site's key) that puts the update in place. Then the update is
# published again and its new generation must bring new part names only, and
# a pass must fetch the new content.
#
#   tests/docs/nginx-site.sh BUILD_DIR     (BUILD_DIR like build/release)
#
# nginx runs as the current user on a free loopback port, from a main
# configuration of the test's own in a temporary folder that includes the
# shipped server block with only its `listen` and `root` lines replaced.
# Exit 0: all holds; 1: something failed (said on stderr); 77: nginx, curl or
# the built programs are missing.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
conf_src="$repo/docs/nginx/nexarel-updates.conf"

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 1
fi
build="$(cd "$1" 2>/dev/null && pwd)" || { echo "nginx-site.sh: no build folder $1" >&2; exit 77; }
publish="$build/tools/nxupd-publish/nxupd-publish"
pass="$build/tools/nxupd-pass/nxupd-pass"
for p in "$publish" "$pass"; do
  [ -x "$p" ] || { echo "nginx-site.sh: skipped: $p is not built" >&2; exit 77; }
done
nginx_bin="$(command -v nginx || true)"
[ -n "$nginx_bin" ] || { [ -x /usr/sbin/nginx ] && nginx_bin=/usr/sbin/nginx; }
[ -n "$nginx_bin" ] || { echo "nginx-site.sh: skipped: nginx is not installed (scripts/setup.sh)" >&2; exit 77; }
command -v curl >/dev/null || { echo "nginx-site.sh: skipped: curl is not installed" >&2; exit 77; }
[ -f "$conf_src" ] || { echo "nginx-site.sh: $conf_src is missing" >&2; exit 1; }

# Loopback only, whatever proxy the environment names.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

tmp="$(mktemp -d "${TMPDIR:-/tmp}/nxr-nginx-site.XXXXXX")"
nginx_pid=""
stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
    nginx_pid=""
  fi
}
cleanup() {
  stop_nginx
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

failures=0
fail() {
  echo "nginx-site.sh: FAILED: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "nginx-site.sh: FAILED: $*" >&2
  [ -f "$tmp/error.log" ] && { echo "--- nginx error log:" >&2; tail -n 20 "$tmp/error.log" >&2; }
  exit 1
}

# The site readable by all, in case nginx's workers run as another user.
chmod 755 "$tmp"
www="$tmp/www"
mkdir -p "$www" "$tmp/temp" "$tmp/logs"
chmod 755 "$www"
: >"$tmp/registry.ini"
export NXR_REGISTRY_FILE="$tmp/registry.ini"

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The main configuration: temporary paths only, and the shipped server block.
# Started by root, nginx would run its workers as another user: keep them
# the current user's too.
user_line=""
[ "$(id -u)" = 0 ] && user_line="user $(id -un) $(id -gn);"
cat >"$tmp/nginx.conf" <<EOF
$user_line
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $tmp/temp/body;
  proxy_temp_path $tmp/temp/proxy;
  fastcgi_temp_path $tmp/temp/fastcgi;
  uwsgi_temp_path $tmp/temp/uwsgi;
  scgi_temp_path $tmp/temp/scgi;
  include $tmp/site.conf;
}
EOF

# The shipped server block with its two lines to adapt replaced.
make_site_conf() {
  sed -e "s|^\([[:space:]]*\)listen 80;.*|\1listen 127.0.0.1:$1;|" \
      -e "s|^\([[:space:]]*\)root /srv/nexarel-updates;.*|\1root $www;|" \
      "$conf_src" >"$tmp/site.conf"
  grep -q "listen 127.0.0.1:$1;" "$tmp/site.conf" || die "the shipped configuration has no line 'listen 80;' to adapt"
  grep -q "root $www;" "$tmp/site.conf" || die "the shipped configuration has no line 'root /srv/nexarel-updates;' to adapt"
}

# A free port: chosen at random, and tried again when nginx cannot bind it.
port=""
for attempt in 1 2 3 4 5 6 7 8; do
  p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
  listening "$p" && continue
  make_site_conf "$p"
  "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/error.log" -t >"$tmp/nginx-t.log" 2>&1 ||
    { cat "$tmp/nginx-t.log" >&2; die "nginx -t refuses the configuration"; }
  timeout -k 5 280 "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/error.log" -g 'daemon off;' &
  nginx_pid=$!
  for i in $(seq 1 100); do
    listening "$p" && break
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$nginx_pid" 2>/dev/null && listening "$p"; then
    port="$p"
    break
  fi
  stop_nginx
done
[ -n "$port" ] || die "nginx could not be started on a free loopback port"
base="http://127.0.0.1:$port"

# A signed site: update 17 in three parts, update 18 withheld.
keys="$tmp/keys"
mkdir -m 700 "$keys"
timeout 60 "$publish" keygen --unencrypted --out "$keys/site.key" >"$tmp/site.pub" 2>"$tmp/keygen.log" ||
  { cat "$tmp/keygen.log" >&2; die "keygen failed"; }
head -c 200000 /dev/urandom >"$tmp/base_17.dat"
head -c 50000 /dev/urandom >"$tmp/base_18.dat"
publish_one() {
  timeout 120 "$publish" -q --out "$www" --base-url "$base" --sign "$keys/site.key" --state-dir "$tmp/publisher-state" "$@" >"$tmp/publish.log" 2>&1 ||
    { cat "$tmp/publish.log" >&2; die "nxupd-publish $* failed"; }
  chmod -R a+rX "$www"
}
publish_one --file "$tmp/base_17.dat" --id 17 --descr "Обновление 17" --part-size 65536
publish_one --file "$tmp/base_18.dat" --id 18 --state 1

manifest="/upload/update/xml/cvupd_2025.xml"
list17="/upload/update/parts/17/upd_17.xml"
part_names() { ls "$www/upload/update/parts/17" | grep -E '^upd_17_g[0-9]+_[0-9]+\.xml$' | sort; }
first_parts="$(part_names)"
[ "$(echo "$first_parts" | wc -l)" = 4 ] || die "expected 4 part documents of update 17, found: $first_parts"
part1="/upload/update/parts/17/$(echo "$first_parts" | head -n 1)"

# The headers, as the configuration promises them.
header() {  # header URL-PATH NAME [curl options]: the header's value, or empty
  local path="$1" name="$2"
  shift 2
  curl -sS --noproxy '*' --max-time 30 -o /dev/null -D - "$@" "$base$path" | tr -d '\r' |
    awk -v n="$(echo "$name" | tr 'A-Z' 'a-z')" 'BEGIN{FS=": "} tolower($1)==n {sub(/^[^:]*: /, ""); print; exit}'
}
status() { curl -sS --noproxy '*' --max-time 30 -o /dev/null -w '%{http_code}' "$@"; }
expect_header() {  # PATH NAME EXPECTED-EXTENDED-REGEX
  local v
  v="$(header "$1" "$2")"
  echo "$v" | grep -Eq "$3" || fail "$1: $2 is '$v', expected /$3/"
}
for path in "$manifest" "$manifest.sig" "$list17" "$part1"; do
  [ "$(status -I "$base$path")" = 200 ] || fail "$path: HEAD did not answer 200"
done
expect_header "$manifest" Content-Type '^application/xml(; *charset=utf-8)?$'
expect_header "$list17" Content-Type '^application/xml(; *charset=utf-8)?$'
expect_header "$part1" Content-Type '^application/xml(; *charset=utf-8)?$'
expect_header "$manifest.sig" Content-Type '^text/plain(; *charset=utf-8)?$'
expect_header "$manifest" Cache-Control '^no-cache$'
expect_header "$manifest.sig" Cache-Control '^no-cache$'
expect_header "$list17" Cache-Control '^no-cache$'
expect_header "$part1" Cache-Control '^public, max-age=31536000, immutable$'
# Revalidation is cheap: the manifest's validator answers 304, still marked no-cache.
etag="$(header "$manifest" ETag)"
[ -n "$etag" ] || fail "$manifest: no ETag to revalidate with"
if [ -n "$etag" ]; then
  code="$(status -H "If-None-Match: $etag" "$base$manifest")"
  [ "$code" = 304 ] || fail "$manifest: a request with its ETag answered $code, not 304"
  cc="$(header "$manifest" Cache-Control -H "If-None-Match: $etag")"
  [ "$cc" = no-cache ] || fail "$manifest: the 304 carries Cache-Control '$cc', not no-cache"
fi
# What the documents served are: exactly the published files.
curl -sS --noproxy '*' --max-time 30 -o "$tmp/served.sig" "$base$manifest.sig" &&
  cmp -s "$tmp/served.sig" "$www$manifest.sig" || fail "$manifest.sig is not served byte for byte"

# The whole site as an agent with the key checks it, through nginx.
pub="$(cat "$tmp/site.pub")"
if ! timeout 120 "$publish" verify --key "$pub" --url "$base" >"$tmp/verify.log" 2>&1; then
  cat "$tmp/verify.log" >&2
  fail "nxupd-publish verify --url $base refused the site"
fi

# One pass of a downloader into a fresh upgrades folder: exit 0 and the
# update's file in place with the published content.
run_pass() {  # MODE FOLDER-NAME EXPECTED-FILE
  local mode="$1" upg="$tmp/$2" expected="$3" rc
  mkdir -p "$upg"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<root><updateInfo><row id="1"/></updateInfo></root>\n' \
    >"$upg/dbstate.xml"
  timeout -k 5 150 "$pass" --mode "$mode" --server "$base" --upgrades "$upg" --key "$pub" \
    --trust-state "$upg.trust" --pause-ms 50 -q >"$upg.log" 2>&1
  rc=$?
  if [ "$rc" != 0 ]; then
    cat "$upg.log" >&2
    fail "nxupd-pass --mode $mode ended with exit code $rc"
    return
  fi
  cmp -s "$expected" "$upg/base_17.dat" || fail "nxupd-pass --mode $mode: base_17.dat is not the published file"
  [ ! -e "$upg/base_18.dat" ] || fail "nxupd-pass --mode $mode fetched the withheld update 18"
}
run_pass http upg-http "$tmp/base_17.dat"
run_pass xml upg-xml "$tmp/base_17.dat"

# Publishing 17 again: a new generation under names never served before,
# and the earlier names gone.
cp "$tmp/base_17.dat" "$tmp/base_17.first"
head -c 150000 /dev/urandom >"$tmp/base_17.dat"
publish_one --file "$tmp/base_17.dat" --id 17 --descr "Обновление 17" --part-size 65536
second_parts="$(part_names)"
[ -n "$second_parts" ] || fail "no part documents after publishing 17 again"
reused="$(comm -12 <(echo "$first_parts") <(echo "$second_parts"))"
[ -z "$reused" ] || fail "publishing again reused part names: $reused"
[ "$(status "$base$part1")" = 404 ] || fail "$part1 is still served after publishing 17 again"
timeout 120 "$publish" verify --key "$pub" --url "$base" >"$tmp/verify.log" 2>&1 ||
  { cat "$tmp/verify.log" >&2; fail "nxupd-publish verify --url refused the site published again"; }
run_pass xml upg-again "$tmp/base_17.dat"

stop_nginx
if [ "$failures" -ne 0 ]; then
  echo "nginx-site.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "nginx-site.sh: the shipped configuration serves a signed site to both downloaders"
exit 0
