#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail

want_windows=1
for a in "$@"; do
  case "$a" in
    --no-windows) want_windows=0 ;;
    -h|--help) echo "usage: scripts/setup.sh [--no-windows]"; exit 0 ;;
    *) echo "setup.sh: unknown option $a" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup.sh: run this as root, or install sudo" >&2
    exit 1
  fi
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libasio-dev libpugixml-dev libgcrypt20-dev libsodium-dev libcurl4-openssl-dev libcli11-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-prometheus-client coreutils
  nginx-light tinyproxy time curl faketime
  qtbase5-dev xvfb tint2 xdotool x11-apps imagemagick xauth
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  # nginx and tinyproxy are only started by the tests, as the test's user with
  # a configuration of their own; their packages' system services must not
  # start at install (port 80 may be taken, and a chroot or container has no
  # init to run them). A policy that denies every start does that, unless the
  # machine already has a policy of its own.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    own_policy=1
    trap '$SUDO rm -f "$policy"' EXIT
  fi
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  if [ "$own_policy" = 1 ]; then $SUDO rm -f "$policy"; trap - EXIT; fi
fi

# Tests talk to "localhost". A root made by debootstrap has no /etc/hosts, so
# the name resolves nowhere (wine asks the system's resolver for it).
if ! getent hosts localhost >/dev/null 2>&1; then
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' | $SUDO tee -a /etc/hosts >/dev/null
fi

if [ "$want_windows" = 1 ] && [ -x "$(dirname "$0")/setup-windows.sh" ]; then
  "$(dirname "$0")/setup-windows.sh"
fi

if [ -x "$(dirname "$0")/setup-packaging.sh" ]; then
  "$(dirname "$0")/setup-packaging.sh"
fi
