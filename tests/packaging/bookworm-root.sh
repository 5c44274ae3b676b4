#!/usr/bin/env bash
# Sourced by the Debian package tests: the pristine bookworm root they copy.
#   ensure_bookworm_root CACHE   makes CACHE once (debootstrap --variant=minbase)
#     NXR_DEBIAN_MIRROR  mirror for debootstrap (default: the host's first Debian source)
# Prints a FAIL line and returns 1 when it cannot be made.

debian_mirror() {
  local mirror="${NXR_DEBIAN_MIRROR:-}"
  if [ -z "$mirror" ]; then
    mirror="$(sed -n 's/^URIs: *\([^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)"
    [ -n "$mirror" ] || mirror="$(sed -n 's/^deb \+\(http[^ ]*\) \+bookworm .*/\1/p' /etc/apt/sources.list 2>/dev/null | head -1)"
    [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
  fi
  echo "$mirror"
}

ensure_bookworm_root() {
  local cache="$1"
  [ -f "$cache/.nxr-ready" ] && return 0
  echo "making the pristine root in $cache (debootstrap, once)"
  rm -rf "$cache.tmp"
  mkdir -p "$(dirname "$cache")"
  if ! timeout 1800 debootstrap --variant=minbase bookworm "$cache.tmp" "$(debian_mirror)" >"$cache.log" 2>&1; then
    echo "FAIL setup: debootstrap failed (see $cache.log)"
    return 1
  fi
  rm -rf "$cache"
  mv "$cache.tmp" "$cache"
  touch "$cache/.nxr-ready"
}
