#!/usr/bin/env bash
# Installs what the Windows builds need: the mingw-w64 tool chains (posix thread
# model) for i686 (the deliverables) and x86_64 (tests, run here under wine64),
# libgcrypt for both, wine64, and builds into a prefix per triplet
#   /opt/nxr-cross/<triplet>   ($NXR_CROSS_ROOT moves it)
# pugixml and libsodium (from their Debian source packages) and GoogleTest (from
# /usr/src/googletest), plus the header-only asio and CLI11, copied without any
# Linux system header.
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
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64
  libgcrypt-mingw-w64-dev wine64 file locales
  cmake ninja-build dpkg-dev libasio-dev libcli11-dev googletest
  make autoconf automake libtool
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# pugixml and libsodium are built from their Debian source packages, which needs
# a deb-src entry.
# A machine lists its package sources in /etc/apt/sources.list (one-line form,
# what the Debian installer and debootstrap write), in the deb822 file
# /etc/apt/sources.list.d/debian.sources, or in both. Each format gets its
# source entries in a file of its own beside it, derived from its "deb" entries.
oneline_list=/etc/apt/sources.list
deb822_list=/etc/apt/sources.list.d/debian.sources
oneline_src=/etc/apt/sources.list.d/debian-src.list
deb822_src=/etc/apt/sources.list.d/debian-src.sources
need_update=0
# A disc named in the installer's list is left out: it has no source packages.
oneline_debs() { grep -sE '^[[:space:]]*deb[[:space:]]' "$oneline_list" | grep -v 'cdrom:' || true; }
if ! grep -qsE '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' \
    "$oneline_list" /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then
  if [ -n "$(oneline_debs)" ]; then
    oneline_debs | sed -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/' | $SUDO tee "$oneline_src" >/dev/null
    need_update=1
  fi
  if grep -qsE '^Types:.*\bdeb\b' "$deb822_list"; then
    sed 's/^Types:.*/Types: deb-src/' "$deb822_list" | $SUDO tee "$deb822_src" >/dev/null
    need_update=1
  fi
  if [ "$need_update" = 0 ]; then
    echo "setup-windows.sh: no \"deb\" entry in $oneline_list or $deb822_list to derive a deb-src entry from;" \
      "add a deb-src entry for the Debian archive and run this again" >&2
    exit 1
  fi
fi
if [ "${#missing[@]}" -gt 0 ] || [ "$need_update" = 1 ]; then
  $SUDO apt-get update
fi
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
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

# pugixml source, fetched once.
pugi_src="$(ls -d "$cross_root"/src/pugixml-*/ 2>/dev/null | head -1 || true)"
if [ -z "$pugi_src" ]; then
  (cd "$cross_root/src" && $SUDO apt-get source --download-only pugixml && \
     $SUDO dpkg-source --no-check -x pugixml_*.dsc)
  pugi_src="$(ls -d "$cross_root"/src/pugixml-*/ | head -1)"
fi

# libsodium source, fetched once. Debian's source package has no generated
# configure script (the package makes it at build time), so it is made here.
sodium_src="$(ls -d "$cross_root"/src/libsodium-*/ 2>/dev/null | head -1 || true)"
if [ -z "$sodium_src" ]; then
  (cd "$cross_root/src" && $SUDO apt-get source --download-only libsodium && \
     $SUDO dpkg-source --no-check -x libsodium_*.dsc)
  sodium_src="$(ls -d "$cross_root"/src/libsodium-*/ | head -1)"
fi
if [ ! -x "$sodium_src/configure" ] || [ ! -f "$sodium_src/Makefile.in" ]; then
  (cd "$sodium_src" && $SUDO autoreconf -fi)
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

  # libsodium: a static library only, built with the compiler of the tool chain
  # files, so that it links into the same -static programs. Its configure adds
  # -fPIE and -pie when the compiler takes them; a static archive for Windows
  # has no use for either.
  if [ ! -f "$prefix/lib/libsodium.a" ]; then
    b="$cross_root/build/libsodium-$t"
    $SUDO rm -rf "$b"
    $SUDO mkdir -p "$b"
    (cd "$b" && $SUDO env CC="$t-gcc-posix" CFLAGS="-O2" "$sodium_src/configure" \
       --host="$t" --prefix="$prefix" --disable-shared --enable-static --disable-pie \
       --disable-dependency-tracking && \
     $SUDO make -j"$(nproc)" && \
     $SUDO make install)
  fi
done

echo "setup-windows.sh: tool chains and libraries ready under $cross_root"
