#!/bin/sh
# The Windows program as a user runs it, under wine: it holds an installer
# made in a new nested folder and a download renamed into place, verifies
# anything else, and ends with status 0 on Ctrl-C. Needs WINEPREFIX set to a
# prefix of the run's own; its user's Downloads (a link to the real home, as
# wine makes it) becomes a plain folder there.
set -eu
program="$1"
: "${WINEPREFIX:?WINEPREFIX must name the test run's own wine prefix}"
user_dir="$WINEPREFIX/drive_c/users/$(id -un)"
downloads="$user_dir/Downloads"
held="$user_dir/.tovrelquarantine"
. "$(dirname "$0")/test_lib.sh"
out="$work/out"
show="$out"

if [ -L "$downloads" ]; then rm "$downloads"; fi
rm -rf "$downloads" "$held"
mkdir -p "$downloads"
wine "$program" >"$out" 2>&1 &
pid=$!
wait_for "grep -q 'Tovrel starting watch on: ' '$out'" 20 || fail "it did not start"
# Ready once a file made now is seen.
n=0
wait_for "n=\$((n + 1)); : > '$downloads/probe'\$n.txt; grep -q 'probe.*txt' '$out'" 20 ||
  fail "nothing made in Downloads was seen"

mkdir -p "$downloads/a/b/c"
printf 'installer' >"$downloads/a/b/c/setup.exe"
printf 'download' >"$downloads/tool.exe.crdownload"
mv "$downloads/tool.exe.crdownload" "$downloads/tool.exe"
printf 'text' >"$downloads/notes.txt"
wait_for "[ \$(grep -c '^Please individually verify before proceeding' '$out') -eq 2 ] && grep -q \"^\\[ALERT\\] 'notes.txt' has been verified.\" '$out'" 20 ||
  fail "not every file was screened"
grep -q "^Dectected New file: .*Downloads\\\\a\\\\b\\\\c\\\\setup.exe\$" "$out" || fail "no line for setup.exe"
[ "$(cat "$held/setup.exe")" = installer ] || fail "setup.exe is not held"
[ "$(cat "$held/tool.exe")" = download ] || fail "tool.exe is not held"
[ -f "$downloads/notes.txt" ] || fail "notes.txt was moved"
[ ! -e "$downloads/a/b/c/setup.exe" ] || fail "setup.exe is still in Downloads"

# One guard at a time: status names the one that runs, and a second ends.
ran=0
wine "$program" status >"$work/status" 2>&1 || ran=$?
[ "$ran" -eq 0 ] || fail "status ended with $ran: $(cat "$work/status")"
grep -q '^Tovrel is running: process ' "$work/status" || fail "status said: $(cat "$work/status")"
ran=0
wine "$program" >"$work/second" 2>&1 || ran=$?
[ "$ran" -eq 1 ] || fail "a second guard ended with $ran: $(cat "$work/second")"
grep -q '^Tovrel is running already: process ' "$work/second" ||
  fail "a second guard said: $(cat "$work/second")"
# To the Recycle Bin, which wine keeps in the desktop's Trash.
trash="$work/data/Trash"
mkdir -p "$work/data"
ran=0
XDG_DATA_HOME="$work/data" wine "$program" delete tool.exe >"$work/delete" 2>&1 || ran=$?
[ "$ran" -eq 0 ] || fail "delete ended with $ran: $(cat "$work/delete")"
[ ! -e "$held/tool.exe" ] || fail "tool.exe is still held after delete"
[ "$(cat "$trash/files/tool.exe")" = download ] || fail "tool.exe is not in the Recycle Bin: $(ls -R "$work/data" 2>&1)"

stop_with_ctrl_c
ran=0
wine "$program" status >"$work/status" 2>&1 || ran=$?
[ "$ran" -eq 3 ] || fail "status ended with $ran once it stopped: $(cat "$work/status")"
echo "held, verified, told one at a time, deleted and stopped under wine"
