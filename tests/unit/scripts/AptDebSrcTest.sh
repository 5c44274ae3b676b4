#!/usr/bin/env bash
# Runs scripts/apt-deb-src.sh on apt configurations laid out in a temporary folder
# and checks what it wrote, that a second run changes nothing, and that apt itself
# reads the result and would fetch exactly the expected source indexes.
# Usage: AptDebSrcTest.sh PATH/TO/apt-deb-src.sh
set -uo pipefail

script="${1:?usage: AptDebSrcTest.sh PATH/TO/apt-deb-src.sh}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
key=/usr/share/keyrings/debian-archive-keyring.gpg

debian_sources() {   # the deb822 layout of current Debian images
  cat > "$1/sources.list.d/debian.sources" <<SRC
Types: deb
# a comment inside the stanza
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: $key

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: $key
SRC
}

# Each case lays out an apt folder. Expectations: exit code, files written (base
# names, sorted), and the source indexes apt would then fetch ("SITE SUITE COMPONENT").
case_deb822_image() {
  debian_sources "$1"
  cat > "$1/sources.list.d/nodesource.sources" <<SRC
Types: deb
URIs: https://deb.nodesource.com/node_20.x
Suites: nodistro
Components: main
SRC
  cat > "$1/sources.list.d/backports.sources" <<SRC
Enabled: no
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: $key
SRC
}
expect_deb822_image=(0 "debian-src.sources"
  "http://deb.debian.org/debian bookworm main
http://deb.debian.org/debian bookworm-updates main
http://deb.debian.org/debian-security bookworm-security main")

case_installer_sources_list() {
  cat > "$1/sources.list" <<SRC
deb cdrom:[Debian GNU/Linux 12.0.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm contrib main

# deb-src http://ftp.example.org/debian/ bookworm main
deb [arch=amd64 signed-by=$key] http://ftp.example.org/debian/ bookworm main contrib
  deb	http://security.debian.org/debian-security bookworm-security main
SRC
  echo "deb https://packages.cloud.google.com/apt cloud-sdk-bookworm main" > "$1/sources.list.d/google.list"
}
expect_installer_sources_list=(0 "debian-src.list"
  "http://ftp.example.org/debian bookworm contrib
http://ftp.example.org/debian bookworm main
http://security.debian.org/debian-security bookworm-security main")

case_both_forms() {
  debian_sources "$1"
  echo "deb http://ftp.example.org/debian bookworm-updates contrib" > "$1/sources.list"
}
expect_both_forms=(0 "debian-src.list debian-src.sources"
  "http://deb.debian.org/debian bookworm main
http://deb.debian.org/debian bookworm-updates main
http://deb.debian.org/debian-security bookworm-security main
http://ftp.example.org/debian bookworm-updates contrib")

case_one_line_src_present() {
  printf 'deb http://ftp.example.org/debian bookworm main\ndeb-src http://ftp.example.org/debian bookworm main\n' > "$1/sources.list"
}
expect_one_line_src_present=(0 ""
  "http://ftp.example.org/debian bookworm main")

case_deb822_src_present() {
  debian_sources "$1"
  sed -i 's/^Types: deb$/Types: deb deb-src/' "$1/sources.list.d/debian.sources"
}
expect_deb822_src_present=(0 ""
  "http://deb.debian.org/debian bookworm main
http://deb.debian.org/debian bookworm-updates main
http://deb.debian.org/debian-security bookworm-security main")

case_disabled_src_ignored() {
  debian_sources "$1"
  cat > "$1/sources.list.d/old-src.sources" <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: $key
Enabled: no
SRC
}
expect_disabled_src_ignored=(0 "debian-src.sources"
  "http://deb.debian.org/debian bookworm main
http://deb.debian.org/debian bookworm-updates main
http://deb.debian.org/debian-security bookworm-security main")

case_third_party_only() {
  printf '%s\n' "deb https://packages.cloud.google.com/apt cloud-sdk-bookworm main" \
    "deb cdrom:[Debian GNU/Linux 12.0.0 _Bookworm_ - Official amd64 DVD Binary-1]/ bookworm main" > "$1/sources.list"
}
expect_third_party_only=(1 "" "")

# The source indexes apt would fetch with this configuration (it fails on entries
# it cannot read, such as a deb-src entry whose Signed-By differs from its deb entry's).
apt_sources() {
  mkdir -p "$1/lists/partial"
  apt-get -o Dir::Etc::SourceList="$1/sources.list" -o Dir::Etc::SourceParts="$1/sources.list.d" \
    -o Dir::State::Lists="$1/lists" --no-release-info \
    indextargets --format '$(CREATED_BY) $(SITE) $(RELEASE) $(COMPONENT)' >"$1/targets" 2>"$1/apt.err" || return 1
  [ ! -s "$1/apt.err" ] || return 1
  sed -n 's/^Sources //p' "$1/targets" | sed 's#/ # #' | sort -u
}

passed=0 failed=0
fail() { echo "FAILED $name: $*"; ok=0; }
for name in deb822_image installer_sources_list both_forms one_line_src_present \
            deb822_src_present disabled_src_ignored third_party_only; do
  etc="$work/$name"
  mkdir -p "$etc/sources.list.d"
  "case_$name" "$etc"
  declare -n want="expect_$name"
  ok=1

  out="$(bash "$script" --etc "$etc" --release bookworm 2>"$work/$name.err")"; rc=$?
  [ "$rc" = "${want[0]}" ] || fail "exit code $rc, expected ${want[0]}: $(cat "$work/$name.err")"
  if [ "$rc" = 1 ] && [ "$(wc -l <"$work/$name.err")" != 1 ]; then fail "expected one line on stderr"; fi
  written="$(cd "$etc/sources.list.d" && ls debian-src.* 2>/dev/null | sort | tr '\n' ' ' | sed 's/ $//')"
  [ "$written" = "${want[1]}" ] || fail "wrote '$written', expected '${want[1]}'"
  printed="$(printf '%s\n' "$out" | sed '/^$/d' | xargs -r -n1 basename | sort | tr '\n' ' ' | sed 's/ $//')"
  [ "$printed" = "${want[1]}" ] || fail "printed '$printed', expected '${want[1]}'"

  if [ "$rc" = 0 ]; then
    again="$(bash "$script" --etc "$etc" --release bookworm 2>&1)"
    [ -z "$again" ] || fail "a second run changed something: $again"
    if command -v apt-get >/dev/null; then
      got="$(apt_sources "$etc")" || fail "apt cannot read the result: $(cat "$etc/apt.err")"
      [ "$got" = "${want[2]}" ] || fail "apt would fetch the source indexes
$got
expected
${want[2]}"
    fi
  fi
  unset -n want
  if [ "$ok" = 1 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
