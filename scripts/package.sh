#!/bin/sh
# Builds the Debian package of tovrel into build/package and names it.
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh
build_release dpkg-dev
(cd build/release && cpack -G DEB -B "$(pwd)/../package" >/dev/null)
ls "$(pwd)"/build/package/tovrel_*.deb
