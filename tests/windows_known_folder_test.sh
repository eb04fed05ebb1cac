#!/bin/sh
# Under wine: where the user has no Downloads folder of their own but the
# Downloads known folder is moved elsewhere (as users move it to another
# drive, in the registry), that folder is watched. Needs WINEPREFIX set to a
# prefix of the run's own.
set -eu
program="$1"
: "${WINEPREFIX:?WINEPREFIX must name the test run's own wine prefix}"
user_dir="$WINEPREFIX/drive_c/users/$(id -un)"
downloads="$user_dir/Downloads"
moved="$WINEPREFIX/drive_c/moved/dl"
held="$user_dir/.tovrelquarantine"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders'
value='{374DE290-123F-4565-9164-39C4925E467B}'
. "$(dirname "$0")/test_lib.sh"
out="$work/out"
show="$out"
at_exit="wine reg add '$key' /v '$value' /t REG_EXPAND_SZ /d '%USERPROFILE%\\Downloads' /f >/dev/null 2>&1; rm -rf '$moved'"

if [ -L "$downloads" ]; then rm "$downloads"; fi
rm -rf "$downloads" "$held"
mkdir -p "$moved"
wine reg add "$key" /v "$value" /t REG_EXPAND_SZ /d 'C:\moved\dl' /f >/dev/null 2>&1 ||
  fail "the registry could not be changed"
wine "$program" >"$out" 2>&1 &
pid=$!
wait_for "grep -q 'Tovrel starting watch on: ' '$out'" 20 || fail "it did not start"
grep -qi '^Tovrel starting watch on: C:\\moved\\dl' "$out" || fail "the moved folder is not the one watched"
n=0
wait_for "n=\$((n + 1)); : > '$moved/probe'\$n.txt; grep -q 'probe.*txt' '$out'" 20 ||
  fail "nothing made in the moved folder was seen"
printf 'installer' >"$moved/setup.exe"
wait_for "grep -q '^Please individually verify before proceeding' '$out'" 20 || fail "setup.exe was not screened"
[ "$(cat "$held/setup.exe")" = installer ] || fail "setup.exe is not held"
stop_with_ctrl_c
echo "watched the moved Downloads known folder under wine"
