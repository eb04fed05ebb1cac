#!/bin/sh
# Builds the Debian package of tovrel into build/package and names it.
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages g++ cmake make dpkg-dev
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTOVREL_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
(cd build/release && cpack -G DEB -B "$(pwd)/../package" >/dev/null)
ls "$(pwd)"/build/package/tovrel_*.deb
