#!/bin/sh
# Builds tovrel (installing what the build needs) and starts it.
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages g++ cmake make libnotify-bin
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTOVREL_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
# A desktop account has a Downloads folder; a fresh machine's root may not.
mkdir -p "$HOME/Downloads"
exec build/release/tovrel
