#!/bin/sh
# The program under valgrind's memcheck through a short run of every kind of
# arrival (held, verified, a new nested folder, a rename into place) and a
# Ctrl-C: no invalid access, no use of unset memory, nothing lost.
set -eu
program="$1"
. "$(dirname "$0")/test_lib.sh"
show="$work/err"
downloads="$work/home/Downloads"
mkdir -p "$downloads" "$work/bin"
ln -s /bin/true "$work/bin/notify-send"
env -i HOME="$work/home" PATH="$work/bin" \
  "$(command -v valgrind)" --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
  "$program" >"$work/out" 2>"$work/err" &
pid=$!
wait_for "watching '$downloads'" 60 || fail "no watch under valgrind"
printf 'x' >"$downloads/setup.sh"
printf 'x' >"$downloads/notes.txt"
mkdir -p "$downloads/a/b" && printf 'x' >"$downloads/a/b/c.run"
printf 'x' >"$downloads/tool.bin.part" && mv "$downloads/tool.bin.part" "$downloads/tool.bin"
wait_for "[ \$(grep -c '^Please individually verify before proceeding' '$work/out') -eq 3 ]" 60 ||
  fail "not every file was screened: $(cat "$work/out")"
kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status (99: valgrind found errors)"
# Its errors come as ==PID== lines. Lines of its own (--PID--) say, for one,
# that it does not know openat2 or pidfd_open yet: it answers ENOSYS, and the
# program does without them.
! grep -q '^==' "$work/err" || fail "valgrind reported"
echo "memcheck clean"
