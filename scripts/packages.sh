# Installs the Debian packages named as arguments that are not installed yet,
# and builds the program. Sourced by the other scripts; uses sudo when not root.
ensure_packages() {
  missing=""
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $package"
    fi
  done
  [ -z "$missing" ] && return 0
  as_root=""
  [ "$(id -u)" -eq 0 ] || as_root="sudo"
  echo "Installing:$missing"
  $as_root apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq --no-install-recommends $missing
}

# Installs the build tools and libcrypto's headers (libssl-dev: the record's
# SHA-256) and the packages named as arguments, then builds the program (no
# tests) into build/release. The first build takes a minute or more: what it
# does is shown as it goes, so that it is not taken for a hang; configuring
# says only what it runs (and its errors).
build_release() {
  ensure_packages g++ cmake make libssl-dev "$@"
  echo "cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTOVREL_TESTS=OFF"
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTOVREL_TESTS=OFF >/dev/null
  echo "Building tovrel in build/release (the first time takes a minute or two)..."
  cmake --build build/release -j "$(nproc)"
}
