#!/bin/sh
# Builds and runs the whole test suite: warnings as errors, then once more
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the monitor and
# end-to-end tests under ThreadSanitizer.
set -eu
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages g++ cmake make libgtest-dev tar util-linux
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
