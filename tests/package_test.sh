#!/bin/sh
# Builds the .deb from the build folder given, installs it with dpkg, checks
# what it put on the system and that the program it installed works, then
# removes it again.
set -eu
build="$1"
. "$(dirname "$0")/test_lib.sh"
installed=""
at_exit='[ -z "$installed" ] || dpkg -r tovrel >/dev/null 2>&1 || true'

if dpkg-query -W -f='${Status}' tovrel 2>/dev/null | grep -q "install ok installed"; then
  fail "a tovrel package is installed here already; this test would replace it and remove it"
fi

(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
dpkg -i "$work"/package/tovrel_*.deb >/dev/null
installed=yes

[ "$(command -v tovrel)" = /usr/bin/tovrel ] || fail "tovrel is not on PATH: $(command -v tovrel)"

# verify also checks that ExecStart can be run and that man:tovrel(1) opens.
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" systemd-analyze verify --user /usr/lib/systemd/user/tovrel.service ||
  fail "the user unit does not verify"
grep -qx "ExecStart=/usr/bin/tovrel" /usr/lib/systemd/user/tovrel.service ||
  fail "the unit does not start /usr/bin/tovrel"
desktop-file-validate /usr/share/tovrel/tovrel.desktop || fail "the autostart entry is not valid"
grep -qx "Exec=/usr/bin/tovrel" /usr/share/tovrel/tovrel.desktop ||
  fail "the autostart entry does not start /usr/bin/tovrel"
[ "$(man -w tovrel)" = /usr/share/man/man1/tovrel.1 ] || fail "man tovrel finds $(man -w tovrel)"
warnings="$(groff -man -Tutf8 -ww -z /usr/share/man/man1/tovrel.1 2>&1)"
[ -z "$warnings" ] || fail "the man page has faults: $warnings"

# The installed program holds an installer, its lines reaching a file while
# it runs, and stops cleanly on an interrupt.
mkdir -p "$work/home/Downloads"
env -i HOME="$work/home" PATH=/usr/bin:/bin tovrel >"$work/out" 2>"$work/err" &
pid=$!
wait_for "watching '$work/home/Downloads'" ||
  fail "no watch: $(cat "$work/out" "$work/err")"
printf 'echo hi\n' >"$work/home/Downloads/setup.sh"
wait_for "grep -q '^Please individually verify before proceeding$' '$work/out'" ||
  fail "setup.sh was not held: $(cat "$work/out" "$work/err")"
[ -f "$work/home/.tovrelquarantine/setup.sh" ] || fail "setup.sh is not in the quarantine folder"
kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status after Ctrl-C"

dpkg -r tovrel >/dev/null
installed=""
for file in /usr/bin/tovrel /usr/lib/systemd/user/tovrel.service /usr/share/man/man1/tovrel.1 \
  /usr/share/tovrel/tovrel.desktop; do
  [ ! -e "$file" ] || fail "$file is left after dpkg -r"
done
echo "package installed, checked and removed"
