#!/bin/sh
# Builds the .deb from the build folder given, has lintian check it, installs
# it with dpkg, checks what it put on the system and that the program it
# installed works, then removes it again.
set -eu
build="$1"
. "$(dirname "$0")/test_lib.sh"
installed=""
at_exit='[ -z "$installed" ] || dpkg -r tovrel >/dev/null 2>&1 || true'

if dpkg-query -W -f='${Status}' tovrel 2>/dev/null | grep -q "install ok installed"; then
  fail "a tovrel package is installed here already; this test would replace it and remove it"
fi

(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb="$(echo "$work"/package/tovrel_*.deb)"

# Debian's own checks of a package, informational ones too: nothing may be
# said. (Its words about running as root go to standard error.)
status=0
report="$(lintian --info --display-info --suppress-tags spelling-error-in-binary "$deb" \
  2>"$work/lintian-errors")" || status=$?
[ -z "$report" ] || fail "lintian finds faults in the package:
$report"
[ "$status" -eq 0 ] || fail "lintian could not check the package: $(cat "$work/lintian-errors")"
# Its spelling check reads every string of the program, machine code too, where
# any four bytes may spell a word it knows to be misspelt (" mor", for one):
# only a word that stands in the program's own text (.rodata) is a fault.
dpkg-deb -x "$deb" "$work/unpacked"
objcopy -O binary --only-section=.rodata "$work/unpacked/usr/bin/tovrel" "$work/rodata"
lintian --tags spelling-error-in-binary "$deb" 2>/dev/null |
  while read -r _ _ _ word _; do
    if strings -n 1 "$work/rodata" | grep -qw -- "$word"; then
      echo "$word"
    fi
  done >"$work/misspelt"
[ ! -s "$work/misspelt" ] || fail "lintian finds misspelt words in the program's text: $(cat "$work/misspelt")"

dpkg -i "$deb" >/dev/null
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
[ "$(man -w tovrel)" = /usr/share/man/man1/tovrel.1.gz ] || fail "man tovrel finds $(man -w tovrel)"
warnings="$(zcat /usr/share/man/man1/tovrel.1.gz | groff -man -Tutf8 -ww -z 2>&1)"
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
# The folders of its own go with their files: the autostart entry, the
# copyright and the changelog.
for file in /usr/bin/tovrel /usr/lib/systemd/user/tovrel.service /usr/share/man/man1/tovrel.1.gz \
  /usr/share/tovrel /usr/share/doc/tovrel; do
  [ ! -e "$file" ] || fail "$file is left after dpkg -r"
done
echo "package installed, checked and removed"
