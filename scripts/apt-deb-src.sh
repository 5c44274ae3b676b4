#!/usr/bin/env bash
# Makes the source packages of this system's Debian release known to apt, so that
# `apt-get source` works: when no enabled deb-src entry names the release yet, it
# derives one from every enabled binary entry that does, in the form that entry is
# written in, options and all (apt refuses a deb-src entry whose Signed-By differs
# from its deb entry's):
#   one-line entries (sources.list, *.list: what the Debian installer and debootstrap
#   write) go to sources.list.d/debian-src.list,
#   deb822 stanzas (*.sources: what newer images ship) to sources.list.d/debian-src.sources.
# Entries of other suites (third-party archives) are left alone: most publish no
# source index, and apt-get update would fail on them.
#
# Prints the files it wrote, one a line (nothing when the release's sources were
# already there); the caller runs apt-get update when it printed something.
# Exit 1 with one line on stderr when no entry names the release.
#
# Usage: scripts/apt-deb-src.sh [--etc DIR] [--release CODENAME]
#   --etc      apt's configuration folder (default /etc/apt)
#   --release  the release's code name (default VERSION_CODENAME of /etc/os-release);
#              suites CODENAME, CODENAME-* and CODENAME/* belong to it
set -euo pipefail

etc=/etc/apt
release=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --etc) etc="${2:?--etc needs a folder}"; shift 2 ;;
    --release) release="${2:?--release needs a code name}"; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "apt-deb-src.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$release" ] && [ -r /etc/os-release ]; then
  release="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
fi
if [ -z "$release" ]; then
  echo "apt-deb-src.sh: the release's code name is unknown; pass --release" >&2
  exit 1
fi

parts="$etc/sources.list.d"
out_list="$parts/debian-src.list"
out_sources="$parts/debian-src.sources"

one_line_files=()
[ -f "$etc/sources.list" ] && one_line_files+=("$etc/sources.list")
deb822_files=()
for f in "$parts"/*.list; do [ -f "$f" ] && one_line_files+=("$f"); done
for f in "$parts"/*.sources; do [ -f "$f" ] && deb822_files+=("$f"); done

# One-line entries: "TYPE [ options ] URI SUITE COMPONENT...".
# Mode "has-src" prints 1 when an enabled deb-src entry names the release;
# mode "derive" prints a deb-src line for each deb entry that names it.
one_line_awk='
function ours(suite) { return suite == rel || index(suite, rel "-") == 1 || index(suite, rel "/") == 1 }
{
  line = $0
  sub(/^[ \t]+/, "", line)
  if (line ~ /^#/ || line == "") next
  if (!match(line, /^deb(-src)?[ \t]+/)) next
  type = substr(line, 1, RLENGTH); sub(/[ \t]+$/, "", type)
  rest = substr(line, RLENGTH + 1)
  if (substr(rest, 1, 1) == "[") {
    close_at = index(rest, "]")
    if (close_at == 0) next
    after = substr(rest, close_at + 1)
  } else {
    after = rest
  }
  if (after ~ /^[ \t]*cdrom:/) next  # an installation disc has no source index
  n = split(after, w, /[ \t]+/)
  k = (w[1] == "") ? 2 : 1          # split leaves an empty first field after a blank
  suite = w[k + 1]
  if (!ours(suite)) next
  if (mode == "has-src" && type == "deb-src") { found = 1; exit }
  if (mode == "derive" && type == "deb") print "deb-src " rest
}
END { if (mode == "has-src" && found) print 1 }
'

# deb822 stanzas: paragraphs split by blank lines, "Field: value" with continuation
# lines that start with a blank, comments starting with "#". Field names are
# case-insensitive. "derive" copies a stanza with its Types field set to deb-src.
deb822_awk='
function ours(suite) { return suite == rel || index(suite, rel "-") == 1 || index(suite, rel "/") == 1 }
function flush(   i, n, s, t, has_deb, has_src, mine) {
  if (nlines == 0) return
  n = split(val["types"], t, /[ \t]+/)
  for (i = 1; i <= n; i++) { if (t[i] == "deb") has_deb = 1; if (t[i] == "deb-src") has_src = 1 }
  n = split(val["suites"], s, /[ \t]+/)
  for (i = 1; i <= n; i++) if (s[i] != "" && ours(s[i])) mine = 1
  if (tolower(val["enabled"]) ~ /^(no|false|0)$/) mine = 0
  if (mine && mode == "has-src" && has_src) found = 1
  if (mine && mode == "derive" && has_deb && !has_src) {
    if (printed) print ""
    printed = 1
    for (i = 1; i <= nlines; i++) {
      if (tolower(lines[i]) ~ /^types[ \t]*:/) { print "Types: deb-src"; skip_cont = 1; continue }
      if (skip_cont && lines[i] ~ /^[ \t]/) continue
      skip_cont = 0
      print lines[i]
    }
  }
  nlines = 0; skip_cont = 0; field = ""
  delete val
}
/^[ \t]*$/ { flush(); next }
/^#/ { if (nlines > 0) lines[++nlines] = $0; next }
{
  lines[++nlines] = $0
  if ($0 ~ /^[ \t]/) { if (field != "") val[field] = val[field] " " $0; next }
  colon = index($0, ":")
  if (colon == 0) next
  field = tolower(substr($0, 1, colon - 1)); sub(/[ \t]+$/, "", field)
  v = substr($0, colon + 1); sub(/^[ \t]+/, "", v); sub(/[ \t]+$/, "", v)
  val[field] = v
}
END { flush(); if (mode == "has-src" && found) print 1 }
'

has_src=""
for f in ${one_line_files[@]+"${one_line_files[@]}"}; do
  [ -n "$(awk -v rel="$release" -v mode=has-src "$one_line_awk" "$f")" ] && has_src=1
done
for f in ${deb822_files[@]+"${deb822_files[@]}"}; do
  [ -n "$(awk -v rel="$release" -v mode=has-src "$deb822_awk" "$f")" ] && has_src=1
done
[ -n "$has_src" ] && exit 0

derived_list=""
for f in ${one_line_files[@]+"${one_line_files[@]}"}; do
  derived_list+="$(awk -v rel="$release" -v mode=derive "$one_line_awk" "$f")"$'\n'
done
derived_sources=""
for f in ${deb822_files[@]+"${deb822_files[@]}"}; do
  d="$(awk -v rel="$release" -v mode=derive "$deb822_awk" "$f")"
  if [ -n "$d" ]; then
    [ -n "$derived_sources" ] && derived_sources+=$'\n\n'
    derived_sources+="$d"
  fi
done
derived_list="$(printf '%s' "$derived_list" | sed '/^$/d')"

if [ -z "$derived_list" ] && [ -z "$derived_sources" ]; then
  echo "apt-deb-src.sh: no enabled apt entry under $etc names the release $release; add a deb-src entry for the Debian archive" >&2
  exit 1
fi

mkdir -p "$parts"
header="# Source packages of the $release release, derived from its binary entries by scripts/apt-deb-src.sh."
if [ -n "$derived_list" ]; then
  printf '%s\n%s\n' "$header" "$derived_list" > "$out_list.new"
  mv "$out_list.new" "$out_list"
  echo "$out_list"
fi
if [ -n "$derived_sources" ]; then
  printf '%s\n%s\n' "$header" "$derived_sources" > "$out_sources.new"
  mv "$out_sources.new" "$out_sources"
  echo "$out_sources"
fi
