#!/usr/bin/env bash
# Installs what building and testing the installation packages needs:
# dpkg-dev (dpkg-shlibdeps, dpkg-parsechangelog), fakeroot, lintian for the
# Debian packages, debootstrap for their test root, wixl and msitools for the
# Windows installers (the Windows tool chain and wine come from setup-windows.sh).
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

packages=(dpkg-dev fakeroot lintian debootstrap debian-archive-keyring wixl msitools python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
