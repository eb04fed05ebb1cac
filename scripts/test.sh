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
# for a screenshot), what builds the .deb (dpkg-shlibdeps) and checks it
# (lintian, systemd-analyze, desktop-file-validate, man), and
# the Windows cross-compiler with wine to run what it builds, clang with
# libFuzzer, wget with a small web server (python3) for a download that
# records where it came from (and Chromium, which downloads from it as a
# user's browser does), and rpmbuild and msibuild, which make samples of the
# packages judged by their contents.
ensure_packages g++ cmake make libssl-dev libgtest-dev tar util-linux \
  dbus dbus-bin xvfb dunst libnotify-bin systemd imagemagick fonts-dejavu-core \
  fonts-noto-color-emoji dpkg-dev lintian desktop-file-utils man-db groff-base \
  g++-mingw-w64-x86-64-posix wine wine64 xauth clang libclang-rt-14-dev valgrind \
  wget python3 rpm msitools chromium clamav-daemon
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
suite build/tsan "Monitoring|Tovrel|Lane|DownloadsBack|StateFolder|Manage|CoreScreening|Scanned|SecondOpinion|ClamdAnswers" -DTOVREL_SANITIZE=thread
suite build/poll "" -DTOVREL_POLL_MONITOR=ON

# The name logic under libFuzzer: every input kept from a crash once found,
# then a minute of new inputs grown from the corpus; then a minute of the
# state folder's parsers.
echo "== build/fuzz"
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DTOVREL_FUZZ=ON -DTOVREL_TESTS=OFF \
  -DTOVREL_SANITIZE=address,undefined -DTOVREL_WERROR=ON >/dev/null
cmake --build build/fuzz -j "$jobs" >/dev/null
build/fuzz/fuzz/names_fuzzer fuzz/regressions/*
grown="$(mktemp -d)"
build/fuzz/fuzz/names_fuzzer -max_total_time=60 -max_len=300 -artifact_prefix=build/fuzz/ \
  "$grown" fuzz/corpus
rm -rf "$grown"
# What the program reads back from its state folder: the record and a ticket.
grown="$(mktemp -d)"
build/fuzz/fuzz/state_fuzzer -max_total_time=60 -max_len=4096 -artifact_prefix=build/fuzz/ \
  "$grown" fuzz/state_corpus
rm -rf "$grown"
# What a file's contents are taken to be: any bytes, for each host.
grown="$(mktemp -d)"
build/fuzz/fuzz/kinds_fuzzer -max_total_time=30 -max_len=8192 -artifact_prefix=build/fuzz/ \
  "$grown" fuzz/kinds_corpus
rm -rf "$grown"

# The Windows build, cross-compiled and run under wine on a display of its
# own, in a wine prefix made for this run and removed after it.
windows_suite() {
  echo "== build/windows"
  cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTOVREL_WERROR=ON >/dev/null
  cmake --build build/windows -j "$jobs" >/dev/null
  WINEPREFIX="$(mktemp -d)"
  WINEDEBUG=-all
  export WINEPREFIX WINEDEBUG
  display_file="$WINEPREFIX.display"
  Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp >"$display_file" 2>/dev/null &
  xvfb=$!
  trap 'wineserver -k 2>/dev/null; kill $xvfb 2>/dev/null; rm -rf "$WINEPREFIX" "$display_file"' EXIT
  i=0
  until [ -s "$display_file" ]; do
    i=$((i + 1))
    [ "$i" -lt 200 ] || { echo "Xvfb did not start" >&2; exit 1; }
    sleep 0.05
  done
  DISPLAY=":$(cat "$display_file")"
  export DISPLAY
  wineboot -i >/dev/null 2>&1
  wineserver -w
  # A lasting wineserver, started apart from ctest: else wine's services
  # inherit ctest's pipes and every test waits on them.
  wineserver -p
  wineboot >/dev/null 2>&1
  # One at a time: two wine processes starting at once now and then fail
  # before the test's own code runs.
  (cd build/windows && ctest --output-on-failure)
}
windows_suite
