#!/usr/bin/env bash
# Builds everything and runs every test: the Linux build with its unit and
# integration tests, the sanitizer build's corpus replay, the Windows compile
# check and, when the Windows tool chain is installed, the Windows tests under wine;
# then builds the installation packages and tests them: the Debian packages in
# a fresh Debian root (tests/packaging/debian.sh) and under that root's own
# systemd (tests/packaging/debian-systemd.sh), both as root, and the Windows
# installers under wine (tests/packaging/msi.sh).
# The Debian package tests run through sudo when the caller is not root;
# NXR_SKIP_PACKAGE_TESTS=1 leaves the packages out.
# Fails when any step or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== Linux build and tests (release preset)"
cmake --workflow --preset release

echo "== portable libraries with x86_64-w64-mingw32 (compile check)"
if command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
  cmake --workflow --preset mingw64-check
else
  echo "skipped: x86_64-w64-mingw32-g++ is not installed (run scripts/setup.sh)" >&2
  exit 1
fi

if [ -x scripts/test-windows.sh ]; then
  echo "== Windows builds and tests under wine"
  scripts/test-windows.sh
fi
if [ "${NXR_SKIP_PACKAGE_TESTS:-0}" = 1 ]; then
  echo "== package tests skipped (NXR_SKIP_PACKAGE_TESTS=1)"
else
  # The Debian package tests need root (chroot, namespaces): as setup.sh does,
  # they go through sudo when the caller is not root.
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "test.sh: the package tests need root (chroot, namespaces) and sudo is missing; NXR_SKIP_PACKAGE_TESTS=1 leaves them out" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  echo "== Debian packages"
  scripts/package-debian.sh --no-build
  "${as_root[@]}" tests/packaging/debian.sh
  echo "== Debian packages under systemd"
  "${as_root[@]}" tests/packaging/debian-systemd.sh
  if [ -x scripts/test-windows.sh ]; then
    echo "== Windows installers under wine"
    scripts/package-msi.sh --no-build --arch x86_64
    tests/packaging/msi.sh
  fi
fi
echo "== all tests passed"
