#!/usr/bin/env bash
# Cipher layers over 64 KiB and 1 MiB bodies against libgcrypt's raw ECB of the
# same cipher, measured in the same run. Prints MB/s and the ratio per case.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh release bench_cipher >/dev/null
build/release/bench/cipher/bench_cipher "$@"
