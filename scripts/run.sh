#!/bin/sh
# Builds tovrel (installing what the build needs), puts it where the shell
# finds it, and starts it.
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh
. scripts/link.sh
build_release libnotify-bin
link_tovrel "$(pwd)/build/release/tovrel"
# A desktop account has a Downloads folder; a fresh machine's root may not.
mkdir -p "$HOME/Downloads"
exec build/release/tovrel
