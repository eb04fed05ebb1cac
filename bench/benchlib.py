"""What the bench drivers share: the clock, an alert tool that does nothing, the
inotify limits, a program whose lines are timestamped as they come, a watch
that timestamps the names entering or leaving a folder, inotifywait as both
run it, and a clamd of the bench's own. Python 3 standard library only.
"""
import ctypes
import fcntl
import hashlib
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

# The line tovrel prints for each file it sees; what both drivers time.
DETECTED_PREFIX = "Dectected New file: "


def now():
    # CLOCK_MONOTONIC, the clock the C writers print.
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def percentile(values, p):
    """Nearest rank."""
    return percentiles(values, (p,))[0]


def percentiles(values, points=(50, 95, 99)):
    ordered = sorted(values)
    out = []
    for p in points:
        rank = max(1, -(-p * len(ordered) // 100))  # nearest rank
        out.append(ordered[rank - 1])
    return out


def touch(path):
    with open(path, "x") as f:
        f.write("x")


def private_bin(where):
    """A folder for PATH whose alert tool is a symlink to true(1): an exec
    and nothing more."""
    folder = os.path.join(where, "bin")
    os.makedirs(folder)
    true = shutil.which("true") or "/bin/true"
    os.symlink(os.path.realpath(true), os.path.join(folder, "notify-send"))
    return folder


# What every C writer of the benches starts with: the monotonic clock in ns,
# the lines of standard input (each without its line end; empty ones left
# out), and a wait until the n-th write is due, GAP_NS apart from START_NS
# (0: none).
WRITER_PRELUDE = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static size_t read_lines(char ***lines) {
  size_t count = 0, room = 0;
  char *line = NULL;
  size_t size = 0;
  ssize_t got;
  *lines = NULL;
  while ((got = getline(&line, &size, stdin)) > 0) {
    if (line[got - 1] == '\n') line[--got] = '\0';
    if (got == 0) continue;
    if (count == room) {
      room = room ? 2 * room : 1024;
      *lines = realloc(*lines, room * sizeof **lines);
      if (!*lines) exit(1);
    }
    (*lines)[count++] = strdup(line);
  }
  return count;
}

static void wait_until_due(long long start, size_t n, long long gap) {
  if (gap <= 0) return;
  long long due = start + (long long)n * gap;
  struct timespec next = {due / 1000000000LL, due % 1000000000LL};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
  }
}
"""


def compile_writer(where, source):
    """Builds the C writer `source` (WRITER_PRELUDE comes before it) in
    `where`; returns the binary's path."""
    path = os.path.join(where, "writer.c")
    binary = os.path.join(where, "writer")
    with open(path, "w") as f:
        f.write(WRITER_PRELUDE + source)
    subprocess.run(["cc", "-O2", "-o", binary, path], check=True)
    return binary


def stop_process(proc, grace=5.0, sig=signal.SIGTERM):
    """The signal, up to `grace` seconds for it to end, then SIGKILL."""
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(sig)
    try:
        return proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait(grace)


# --- the system-wide inotify limits -----------------------------------------------

LIMITS = ("max_user_watches", "max_user_instances", "max_queued_events")


def inotify_limits():
    values = {}
    for name in LIMITS:
        with open("/proc/sys/fs/inotify/" + name) as f:
            values[name] = int(f.read())
    return values


# --- what a program prints, and what enters or leaves a folder ----------------------

class TimedLines:
    """A program run in `home`, each line of its standard output timestamped
    by a reader thread as it arrives. A subclass reads meaning into a line in
    on_line(t, line), called under `cond`; it sets up whatever on_line needs
    before calling this __init__, since the reader starts here."""

    def __init__(self, argv, env, home, errors_path, cond):
        self.cond = cond
        self.lines = []  # (time, line)
        self.ended = False
        self.returncode = None
        self.errors = open(errors_path, "wb")
        self.spawned = now()
        self.proc = subprocess.Popen(argv, env=env, cwd=home, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.errors)
        try:
            # Room for a burst's worth of lines, so that a busy reader here
            # seldom makes the watcher wait on its own output.
            fcntl.fcntl(self.proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, 1 << 20)
        except (OSError, AttributeError):
            pass
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def on_line(self, t, line):
        pass

    def _read(self):
        for raw in self.proc.stdout:
            t = now()
            line = raw.decode("utf-8", "surrogateescape").rstrip("\n")
            with self.cond:
                self.lines.append((t, line))
                self.on_line(t, line)
                self.cond.notify_all()
        # The end of the output is not yet the end of the program: its exit
        # status is wanted too.
        code = self.proc.wait()
        with self.cond:
            self.ended = True
            self.returncode = code
            self.cond.notify_all()

    @property
    def pid(self):
        return self.proc.pid

    def stderr_lines(self):
        """What it wrote to standard error so far, without blank lines. The
        program writes to the descriptor itself: there is nothing to flush."""
        try:
            with open(self.errors.name, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return []
        return [l.strip() for l in text.splitlines() if l.strip()]


class FolderEvents:
    """When names enter or leave one folder (the events in `mask`), by
    inotify through ctypes, each timestamped at its first event in a thread
    of its own. Without `cond`, it has a condition of its own."""

    IN_MOVED_FROM = 0x00000040
    IN_MOVED_TO = 0x00000080
    IN_CREATE = 0x00000100
    IN_DELETE = 0x00000200
    IN_Q_OVERFLOW = 0x00004000
    IN_CLOEXEC = 0o2000000

    def __init__(self, folder, mask, cond=None):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.inotify_init1.argtypes = [ctypes.c_int]
        libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]
        self.fd = libc.inotify_init1(self.IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, os.fsencode(folder), mask) < 0:
            error = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(error, "inotify_add_watch", folder)
        self.cond = cond if cond is not None else threading.Condition()
        self.times = {}
        self.overflowed = False
        self.wake_r, self.wake_w = os.pipe()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        poller.register(self.wake_r, select.POLLIN)
        while True:
            ready = [fd for fd, _ in poller.poll()]
            if self.wake_r in ready:
                return
            data = os.read(self.fd, 1 << 16)
            t = now()
            at = 0
            with self.cond:
                while at + 16 <= len(data):
                    _, mask, _, length = struct.unpack_from("iIII", data, at)
                    if mask & self.IN_Q_OVERFLOW:
                        self.overflowed = True
                    # An overflow, or news of the folder itself, names nothing.
                    name = data[at + 16:at + 16 + length].split(b"\0", 1)[0]
                    if name:
                        self.times.setdefault(os.fsdecode(name), t)
                    at += 16 + length
                self.cond.notify_all()

    def close(self):
        os.write(self.wake_w, b"x")
        self.thread.join(10)
        for fd in (self.fd, self.wake_r, self.wake_w):
            os.close(fd)


# --- inotifywait, the peer both drivers time tovrel against ---------------------------

def inotifywait_argv(program, folder):
    return [program, "-m", "-r", "-e", "create,moved_to", "--format", "%w%f %e", folder]


def parse_inotifywait(line):
    """(the path a line names, whether it reports a new entry there)."""
    path, _, kinds = line.rpartition(" ")
    if not path:
        return None, False
    return path, bool(set(kinds.split(",")) & {"CREATE", "MOVED_TO"})


# --- clamd, a second opinion of the bench's own ------------------------------------

# Without this, tovrel asks the machine's own clamd (/etc/clamav/clamd.conf),
# and a figure would depend on whether one runs and what it knows.
CLAMD_CONF_VARIABLE = "TOVREL_CLAMD_CONF"


def no_clamd_conf(where):
    """A clamd.conf that is not there: tovrel then has no scanner, and says
    nothing of one. (One that is there but names no socket is a scanner out
    of reach, which it says.)"""
    return os.path.join(where, "no-clamd.conf")


def takes_connection(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


class Clamd:
    """/usr/sbin/clamd in the foreground on a socket in `folder`, with a
    database of one signature: the MD5 and size of SAMPLE, named
    Bench.Sample. So clamd starts in a moment, and a file is found exactly
    when it is a copy of the sample."""

    SIGNATURE = "Bench.Sample"
    SAMPLE = b"#!/bin/sh\n# tovrel bench: the sample clamd knows\necho sample\n"

    def __init__(self, folder, program="/usr/sbin/clamd"):
        self.folder = folder
        self.socket = os.path.join(folder, "clamd.sock")
        self.conf = os.path.join(folder, "clamd.conf")
        self.sample = os.path.join(folder, "sample")
        self.log = os.path.join(folder, "clamd.log")
        os.makedirs(os.path.join(folder, "db"))
        with open(self.sample, "wb") as f:
            f.write(self.SAMPLE)
        with open(os.path.join(folder, "db", "bench.hdb"), "w") as f:
            f.write("%s:%d:%s\n" % (hashlib.md5(self.SAMPLE).hexdigest(), len(self.SAMPLE),
                                    self.SIGNATURE))
        with open(self.conf, "w") as f:
            f.write("Foreground yes\nLocalSocket %s\nDatabaseDirectory %s\n"
                    % (self.socket, os.path.join(folder, "db")))
        self.program = program
        self.proc = None

    def start(self, limit=60):
        """Starts it and waits, bounded, until its socket takes a connection.
        Returns the seconds that took; raises RuntimeError if it did not."""
        started = time.monotonic()
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen([self.program, "-c", self.conf],
                                         env={"PATH": "/usr/bin:/bin"}, cwd=self.folder,
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = started + limit
        waiting = threading.Event()
        while not takes_connection(self.socket):
            if self.proc.poll() is not None:
                raise RuntimeError("clamd exited (%d) at start; see %s"
                                   % (self.proc.returncode, self.log))
            left = deadline - time.monotonic()
            if left <= 0:
                self.stop()
                raise RuntimeError("clamd's socket took no connection within %d s" % limit)
            waiting.wait(min(0.05, left))  # polling a socket, with the bound above
        return time.monotonic() - started

    def version(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        try:
            s.connect(self.socket)
            s.sendall(b"zVERSION\0")
            data = b""
            while not data.endswith(b"\0"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data.rstrip(b"\0").decode("utf-8", "replace")
        except OSError:
            return None
        finally:
            s.close()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
