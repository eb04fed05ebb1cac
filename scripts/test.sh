#!/bin/sh
# Builds and runs the whole test suite: warnings as errors (with the .deb
# installed, checked and removed again), then once more under
# AddressSanitizer and UndefinedBehaviorSanitizer, the monitor and end-to-end
# tests under ThreadSanitizer, and all of it once more as built for a POSIX
# system without native backends (the polling monitor).
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh
# Besides the build: a desktop of the tests' own (display, session bus,
# notification daemon, the real notify-send, fonts for the emoji, ImageMagick
# for a screenshot), and what builds the .deb (dpkg-shlibdeps) and checks it.
ensure_packages g++ cmake make libgtest-dev tar util-linux \
  dbus dbus-bin xvfb dunst libnotify-bin systemd imagemagick fonts-dejavu-core \
  fonts-noto-color-emoji dpkg-dev desktop-file-utils man-db groff-base
jobs="$(nproc)"

suite() {  # build-folder ctest-filter cmake-options...
  folder="$1"
  filter="$2"
  shift 2
  echo "== $folder"
  cmake -S . -B "$folder" -DTOVREL_WERROR=ON "$@" >/dev/null
  cmake --build "$folder" -j "$jobs" >/dev/null
  (cd "$folder" && ctest --output-on-failure -j "$jobs" ${filter:+-R "$filter"})
}

suite build/test ""
suite build/asan "" -DTOVREL_SANITIZE=address,undefined
suite build/tsan "Monitoring|Tovrel" -DTOVREL_SANITIZE=thread
suite build/poll "" -DTOVREL_POLL_MONITOR=ON
