# What the shell tests share; sourced by them, not run.

# A folder of the test's own, and the program it runs in the background
# ($pid): both are gone when the test ends, after what it puts in $at_exit.
work="$(mktemp -d)"
pid=""
at_exit=":"
finish() {
  [ -z "$pid" ] || kill -9 "$pid" 2>/dev/null || true
  eval "$at_exit"
  rm -rf "$work"
}
trap finish EXIT

# Says why and ends the test, after the file that $show names, if any.
fail() {
  echo "FAIL: $*" >&2
  [ -z "${show:-}" ] || cat "$show" >&2
  exit 1
}

# Polls the shell condition $1, 20 times a second, for at most $2 seconds
# (10 when not given).
wait_for() {
  tries=0
  limit=$((${2:-10} * 20))
  until eval "$1"; do
    tries=$((tries + 1))
    [ "$tries" -lt "$limit" ] || return 1
    sleep 0.05
  done
}

# Whether the program ($pid) has an inotify watch on the folder $1 itself:
# a watch on its parent comes first, and what is written before the folder's
# own watch is there when it is first read, not new. By inode and device (the
# kernel writes the device as major above 20 bits of minor).
watching() {
  set -- $(stat -c '%i %Hd %Ld' "$1" 2>/dev/null) || return 1
  [ $# -eq 3 ] || return 1
  grep -qs "^inotify wd:.* ino:$(printf %x "$1") sdev:$(printf %x $(($2 << 20 | $3))) " \
    /proc/"$pid"/fdinfo/*
}

# Sends the program ($pid) Ctrl-C, and fails unless it ends with status 0.
stop_with_ctrl_c() {
  kill -INT "$pid"
  status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" -eq 0 ] || fail "exit status $status after Ctrl-C"
}
