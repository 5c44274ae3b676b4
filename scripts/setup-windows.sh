#!/usr/bin/env bash
# Installs what the Windows builds need: the mingw-w64 tool chains (posix thread
# model) for i686 (the deliverables) and x86_64 (tests, run here under wine64),
# libgcrypt for both, wine64, and builds into a prefix per triplet
#   /opt/nxr-cross/<triplet>   ($NXR_CROSS_ROOT moves it)
# pugixml (from its Debian source package) and GoogleTest (from /usr/src/googletest),
# plus the header-only asio and CLI11, copied without any Linux system header.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
cross_root="${NXR_CROSS_ROOT:-/opt/nxr-cross}"
triplets=(i686-w64-mingw32 x86_64-w64-mingw32)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup-windows.sh: run this as root, or install sudo" >&2
    exit 1
  fi
  # sudo clears the environment; apt must still run without questions.
  SUDO="sudo env DEBIAN_FRONTEND=noninteractive"
fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64
  libgcrypt-mingw-w64-dev wine64 file locales
  cmake ninja-build dpkg-dev libasio-dev libcli11-dev googletest
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# pugixml is built from its Debian source package, which needs a deb-src entry for
# the release. apt-deb-src.sh derives one from the release's "deb" entries, in
# whichever form and file they are written (sources.list, *.list, *.sources), and
# leaves third-party archives alone: most publish no source index.
need_update=0
derived="$($SUDO bash "$here/apt-deb-src.sh")"
if [ -n "$derived" ]; then
  need_update=1
fi
if [ "${#missing[@]}" -gt 0 ] || [ "$need_update" = 1 ]; then
  $SUDO bash "$here/apt-get-wait.sh" update
fi
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO bash "$here/apt-get-wait.sh" install -y --no-install-recommends "${missing[@]}"
fi

# Tests run wine with LC_ALL=ru_RU.UTF-8, which gives the installations' ANSI code
# page 1251. Wine takes the character set of Linux file names from the same
# locale, so it must exist: without it Cyrillic file names cannot be created.
if ! locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; then
  if grep -q '^# *ru_RU.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    $SUDO sed -i 's/^# *\(ru_RU.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  elif ! grep -q '^ru_RU.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'ru_RU.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  fi
  $SUDO locale-gen
fi

$SUDO mkdir -p "$cross_root/src"

# pugixml source, fetched once. apt checks the files against the signed source
# index and dpkg-source against the .dsc; the tree is unpacked under a temporary
# name and renamed when complete, so an interrupted run never leaves what looks
# like a finished tree.
pugi_src="$(ls -d "$cross_root"/src/pugixml-*/ 2>/dev/null | head -1 || true)"
if [ -z "$pugi_src" ]; then
  # The entries may be there while the index is not (package lists cleaned away).
  if ! apt-cache showsrc pugixml 2>/dev/null | grep -q '^Package: pugixml$'; then
    $SUDO bash "$here/apt-get-wait.sh" update
  fi
  (cd "$cross_root/src" && $SUDO apt-get source --download-only pugixml)
  dsc="$(ls -t "$cross_root"/src/pugixml_*.dsc | head -1)"
  pugi_src="$cross_root/src/pugixml-$(basename "$dsc" .dsc | sed 's/^pugixml_//')"
  $SUDO rm -rf "$cross_root/src/unpacking"
  $SUDO dpkg-source -x "$dsc" "$cross_root/src/unpacking"
  $SUDO mv "$cross_root/src/unpacking" "$pugi_src"
fi

for t in "${triplets[@]}"; do
  prefix="$cross_root/$t"
  case "$t" in
    x86_64*) toolchain="$root/cmake/mingw-x86_64.cmake" ;;
    *)       toolchain="$root/cmake/mingw-i686.cmake" ;;
  esac
  $SUDO mkdir -p "$prefix/include" "$prefix/lib"

  # Header-only libraries: only their own headers, so no Linux header reaches the cross build.
  for h in asio.hpp asio CLI; do
    if [ ! -e "$prefix/include/$h" ]; then $SUDO cp -a "/usr/include/$h" "$prefix/include/$h"; fi
  done

  if [ ! -f "$prefix/lib/cmake/pugixml/pugixml-config.cmake" ]; then
    b="$cross_root/build/pugixml-$t"
    $SUDO rm -rf "$b"
    $SUDO env NXR_CROSS_ROOT="$cross_root" cmake -S "$pugi_src" -B "$b" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DPUGIXML_BUILD_TESTS=OFF \
      -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_INCLUDEDIR=include
    $SUDO cmake --build "$b"
    $SUDO cmake --install "$b"
  fi

  if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    b="$cross_root/build/googletest-$t"
    $SUDO rm -rf "$b"
    $SUDO env NXR_CROSS_ROOT="$cross_root" cmake -S /usr/src/googletest -B "$b" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON \
      -Dgtest_disable_pthreads=OFF -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_INSTALL_INCLUDEDIR=include
    $SUDO cmake --build "$b"
    $SUDO cmake --install "$b"
  fi
done

echo "setup-windows.sh: tool chains and libraries ready under $cross_root"
