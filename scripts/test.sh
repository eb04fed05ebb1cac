#!/bin/sh
# Builds and runs the whole test suite, each test in the builds where it
# proves something:
#   build/test     g++, warnings as errors: every test, the soak, valgrind and
#                  the .deb (installed, checked and removed again); and from
#                  the same objects the POSIX fallback (the polling monitor),
#                  whose watch and end-to-end tests run too;
#   build/asan     clang with AddressSanitizer and UndefinedBehaviorSanitizer
#                  and its thread-safety analysis: every test, loads sized for
#                  a sanitizer; then libFuzzer on the name logic, the state
#                  folder's parsers and the judging of contents;
#   build/tsan     g++ with ThreadSanitizer: every test, loads sized so;
#   build/windows  the Windows build, cross-compiled and run under wine.
# Each suite's time is printed at the end. The sanitizers' and the Windows
# builds are made in the background at the lowest priority while the tests
# before them run: most tests wait on the kernel or a child, not the CPU.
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
  wget python3 rpm msitools chromium clamav-daemon procps
jobs="$(nproc)"
# Tests that wait on the kernel or a child leave the CPU idle: four times as
# many at once as there are cores keeps it busy (the polling build's system
# tests on 2 cores: 87 s at -j2, 45 s at -j4, 23 s at -j8, 19 s at -j16;
# README's "Run the tests").
test_jobs=$((jobs * 4))

mkdir -p build
times="build/ci-times"
: >"$times"
started=$(date +%s)
# report [STATUS]: the times, then the end with STATUS (by default, that of
# the command before).
report() {
  status=${1:-$?}
  # A failure ends the builds still running behind it, and what they would
  # write into a folder CI may already be removing; only while the shell
  # that runs them is still ours, not a process that has its number since.
  if [ -n "${background:-}" ] &&
    [ "$(ps -o ppid= -p "$background" 2>/dev/null | tr -d ' ')" = "$$" ]; then
    end_tree "$background"
  fi
  echo "== time of each suite (seconds, wall clock)"
  cat "$times"
  echo "total $(($(date +%s) - started))"
  exit "$status"
}
trap report EXIT
# A signal ends the run through the same report (and the builds with it).
trap 'exit 143' TERM
trap 'exit 130' INT

# end_tree PID: ends a process and all it started, the parent stopped first
# so that it starts nothing new meanwhile.
end_tree() {
  kill -STOP "$1" 2>/dev/null || return 0
  for child in $(pgrep -P "$1"); do end_tree "$child"; done
  kill -TERM "$1" 2>/dev/null
  kill -CONT "$1" 2>/dev/null || true
}

# timed NAME COMMAND...: runs the command and notes how long it took.
timed() {
  name="$1"
  shift
  since=$(date +%s)
  "$@"
  printf '%-40s %5d\n' "$name" "$(($(date +%s) - since))" >>"$times"
}

# build FOLDER CMAKE-OPTIONS...; with $niceness set, at that priority.
niceness=0
build() {
  folder="$1"
  shift
  # Joined by &&: in the background it runs where set -e does not hold.
  nice -n "$niceness" cmake -S . -B "$folder" -DTOVREL_WERROR=ON "$@" >/dev/null &&
    nice -n "$niceness" cmake --build "$folder" -j "$jobs" >/dev/null
}

# A build in the background, its end marked by FOLDER.built or FOLDER.failed
# (with its output in FOLDER.log).
build_in_background() {
  folder="$1"
  shift
  rm -f "$folder.built" "$folder.failed"
  since=$(date +%s)
  if build "$folder" "$@" >"$folder.log" 2>&1; then
    echo "$(($(date +%s) - since))" >"$folder.built"
  else
    : >"$folder.failed"
    return 1
  fi
}

# Waits for a background build, and notes how long it took and how long the
# suites waited for it.
await() {
  folder="$1"
  since=$(date +%s)
  until [ -e "$folder.built" ]; do
    if [ -e "$folder.failed" ] || ! kill -0 "$background" 2>/dev/null && [ ! -e "$folder.built" ]; then
      echo "building $folder failed:" >&2
      cat "$folder.log" >&2
      exit 1
    fi
    sleep 1
  done
  printf '%-40s %5d  (waited %d)\n' "build: $folder, in the background" "$(cat "$folder.built")" \
    "$(($(date +%s) - since))" >>"$times"
}

run_tests() {  # build-folder ctest-options...
  folder="$1"
  shift
  (cd "$folder" && ctest --output-on-failure --no-tests=error -j "$test_jobs" "$@")
}

# Sanitizers slow the program down, not the compiler's optimiser: -O1 with
# line tables keeps their reports readable and builds in half the time of -O2.
sanitized="-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"

echo "== build/test"
timed "build: build/test (g++, and polling)" build build/test -DTOVREL_POLL_VARIANT=ON

(
  niceness=19
  build_in_background build/asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-Wthread-safety \
    "$sanitized" -DTOVREL_SANITIZE=address,undefined -DTOVREL_FUZZ=ON &&
    build_in_background build/tsan "$sanitized" -DTOVREL_SANITIZE=thread &&
    build_in_background build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
) &
background=$!

timed "tests: build/test" run_tests build/test -LE '^poll'
echo "== build/test, polling"
timed "tests: build/test, polling" run_tests build/test -L '^poll'

echo "== build/asan"
await build/asan
timed "tests: build/asan" run_tests build/asan

# The name logic under libFuzzer: every input kept from a crash once found,
# then a minute of new inputs grown from the corpus; then a minute of the
# state folder's parsers, and half a minute of the judging of contents.
fuzz() {
  build/asan/fuzz/names_fuzzer fuzz/regressions/*
  for run in "names_fuzzer 60 300 fuzz/corpus" "state_fuzzer 60 4096 fuzz/state_corpus" \
    "kinds_fuzzer 30 8192 fuzz/kinds_corpus"; do
    # shellcheck disable=SC2086
    set -- $run
    grown="$(mktemp -d)"
    "build/asan/fuzz/$1" -max_total_time="$2" -max_len="$3" -artifact_prefix=build/asan/ \
      "$grown" "$4"
    rm -rf "$grown"
  done
}
echo "== fuzzers"
timed "fuzzers (build/asan)" fuzz

echo "== build/tsan"
await build/tsan
timed "tests: build/tsan" run_tests build/tsan

# The Windows build, run under wine on a display of its own, in a wine
# prefix made for this run and removed after it.
windows_tests() {
  WINEPREFIX="$(mktemp -d)"
  WINEDEBUG=-all
  export WINEPREFIX WINEDEBUG
  display_file="$WINEPREFIX.display"
  Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp >"$display_file" 2>/dev/null &
  xvfb=$!
  trap 'status=$?; wineserver -k 2>/dev/null || true; kill $xvfb 2>/dev/null || true
    rm -rf "$WINEPREFIX" "$display_file"; report "$status"' EXIT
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
echo "== build/windows"
await build/windows
timed "tests: build/windows (wine)" windows_tests
wait "$background"
background=""
