#!/bin/sh
# Builds tovrel (installing what the build needs) and starts it.
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh
build_release libnotify-bin
# A desktop account has a Downloads folder; a fresh machine's root may not.
mkdir -p "$HOME/Downloads"
exec build/release/tovrel
