#!/usr/bin/env python3
"""Tovrel side by side with two peer watchers, inotifywait (inotify-tools) and
fswatch, on the same workloads, and with a watchman server on start-up alone.

    python3 bench/run.py [--quick] [path/to/tovrel]

Installs the two peers with apt-get when they are missing, then runs the
contestants one after another, each in a fresh temporary home whose Downloads
is the watched folder, with a notify-send on PATH that is /bin/true, so that
the cost of alerts never hides the cost of watching. watchman is never
installed here: where it is missing it is left out. Progress goes to standard
error; the Markdown tables go to standard output. bench/README.md says what
each figure means.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

# benchlib sits beside this script: found there even when Python leaves the
# script's folder off sys.path (-P, PYTHONSAFEPATH).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (DETECTED_PREFIX, LIMITS, FolderEvents, TimedLines,
                      compile_writer, inotify_limits, inotifywait_argv, now,
                      parse_inotifywait, percentiles, private_bin, stop_process, touch)

VERIFIED_HEAD = "[ALERT] '"
VERIFIED_TAIL = "' has been verified."
QUARANTINE = ".tovrelquarantine"

# Every flag fswatch can print with -x; whatever precedes them is the path.
FSWATCH_FLAGS = {
    "NoOp", "PlatformSpecific", "Created", "Updated", "Removed", "Renamed",
    "OwnerModified", "AttributeModified", "MovedFrom", "MovedTo", "IsFile",
    "IsDir", "IsSymLink", "Link", "Overflow", "CloseWrite",
}

# One writer in C: a burst written from Python would pace itself to the
# interpreter, not to the disk, and flatter every watcher.
WRITER_C = r"""
static void put(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, "x", 1) != 1 || close(fd) != 0) {
    perror(path);
    exit(1);
  }
}

static void folder(const char *path) {
  if (mkdir(path, 0755) != 0) {
    perror(path);
    exit(1);
  }
}

/* flat DIR PREFIX SUFFIX COUNT
     DIR/PREFIX<n>SUFFIX for each n below COUNT.
   nest DIR PREFIX DEPTH COUNT NAME
     for each n below COUNT, the folders DIR/PREFIX<n>/l1/.../l<DEPTH-1>, each
     made right after its parent, then NAME in the deepest at once.
   Prints the monotonic clock at the first and after the last entry. */
int main(int argc, char **argv) {
  static char path[8192];
  long long start;
  if (argc == 6 && strcmp(argv[1], "flat") == 0) {
    long count = atol(argv[5]);
    start = now_ns();
    for (long n = 0; n < count; ++n) {
      snprintf(path, sizeof path, "%s/%s%ld%s", argv[2], argv[3], n, argv[4]);
      put(path);
    }
  } else if (argc == 7 && strcmp(argv[1], "nest") == 0) {
    int depth = atoi(argv[4]);
    long count = atol(argv[5]);
    start = now_ns();
    for (long n = 0; n < count; ++n) {
      int len = snprintf(path, sizeof path, "%s/%s%ld", argv[2], argv[3], n);
      folder(path);
      for (int level = 1; level < depth; ++level) {
        len += snprintf(path + len, sizeof path - len, "/l%d", level);
        folder(path);
      }
      snprintf(path + len, sizeof path - len, "/%s", argv[6]);
      put(path);
    }
  } else {
    fprintf(stderr, "usage: writer flat DIR PREFIX SUFFIX COUNT | nest DIR PREFIX DEPTH COUNT NAME\n");
    return 2;
  }
  printf("%lld %lld\n", start, now_ns());
  return 0;
}
"""


class Sizes:
    def __init__(self, quick):
        scale = 10 if quick else 1
        self.flat = 10000 // scale
        self.nested = 200 // scale
        self.tree_folders = 500 // scale
        self.tree_files = 10
        self.renames = 200 // scale
        self.trickle = 100 // scale
        self.trickle_gap = 0.020
        # (folders, files in each): empty folders cost a watch each; files
        # cost only what a watcher keeps of their names.
        self.trees = ([(100, 0), (1000, 0), (1000, 10)] if quick
                      else [(1000, 0), (10000, 0), (50000, 0), (10000, 10)])
        self.latency = 200 // scale
        # Wider than tovrel's own cost per file (chiefly spawning the alert
        # tool), so that the figure is the watch's delay, not a queue's.
        self.latency_gap = 0.010
        self.idle = 5 if quick else 60
        self.throughput = [n // scale for n in (1000, 5000, 10000)]
        # Start-up times of fswatch vary by seconds from one try to the next.
        self.startup_tries = 1 if quick else 3
        # A watcher that has reported nothing for this long is taken to be done.
        self.quiet = 1.0 if quick else 3.0
        # A bound on any one wait, so that a stuck or slow watcher ends its
        # row, not the run.
        self.limit = 10.0 if quick else 300.0
        # fswatch takes up to some 15 s on any of these trees.
        self.startup_limit = 30.0 if quick else 300.0


STARTED = time.monotonic()


def log(message):
    print("[%6.1f s] %s" % (time.monotonic() - STARTED, message), file=sys.stderr, flush=True)


def ms(ns):
    return ns / 1e6


# --- tools ------------------------------------------------------------------

def ensure_peers(tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if not missing:
        return
    log("installing inotify-tools and fswatch (missing: %s)" % ", ".join(missing))
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    apt = sudo + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get"]
    subprocess.run(apt + ["update"], check=True, stdout=sys.stderr)
    subprocess.run(apt + ["install", "-y", "inotify-tools", "fswatch"], check=True,
                   stdout=sys.stderr)
    for tool in missing:
        if shutil.which(tool) is None:
            raise SystemExit("%s is still missing after apt-get install" % tool)


def write(writer, *args):
    """Runs the C writer; returns its (first, last) monotonic times in ns."""
    done = subprocess.run([writer] + [str(a) for a in args], check=True,
                          stdout=subprocess.PIPE, text=True)
    first, last = done.stdout.split()
    return int(first), int(last)


def machine_facts(scratch, names):
    kernel = os.uname().release
    fs = subprocess.run(["df", "--output=fstype", scratch], stdout=subprocess.PIPE,
                        text=True).stdout.split()[-1]
    pretty = ""
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    pretty = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    facts = ["%s, %d cores, kernel %s, %s" % (pretty, os.cpu_count(), kernel, fs)]
    asks = {"inotifywait": ["inotifywait", "--help"], "fswatch": ["fswatch", "--version"],
            "watchman": ["watchman", "--version"]}
    for name in names:
        if name in asks:
            out = subprocess.run(asks[name], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True).stdout.splitlines()
            first = out[0].strip() if out else ""
            # watchman prints its version alone.
            facts.append(first if first.startswith(name) else ("%s %s" % (name, first)).strip())
    return "; ".join(facts)


class LimitsWatch:
    """The inotify limits are the whole system's: a test elsewhere on the
    machine that lowers them for a moment makes a watcher fail through no
    fault of its own. Samples them all along and remembers when they were
    not what they were at the start. (/proc/sys has no change events.)"""

    PERIOD = 0.05

    def __init__(self):
        self.baseline = inotify_limits()
        self.cond = threading.Condition()
        self.changes = []  # [first seen, last seen, description]
        self.normal = True
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(self.PERIOD):
            t = now()
            limits = inotify_limits()
            changed = ", ".join("%s %d (normally %d)" % (k, limits[k], self.baseline[k])
                                for k in LIMITS if limits[k] != self.baseline[k])
            with self.cond:
                if changed:
                    if self.normal or self.changes[-1][2] != changed:
                        self.changes.append([t, t, changed])
                    self.changes[-1][1] = t
                self.normal = not changed
                self.cond.notify_all()

    def wait_normal(self, limit):
        with self.cond:
            if not self.normal:
                log("waiting for the fs.inotify limits to come back (%s)" % self.changes[-1][2])
            return self.cond.wait_for(lambda: self.normal, limit)

    def during(self, first, last):
        """What was changed at any time from `first` to `last`, or None."""
        with self.cond:
            seen = [c[2] for c in self.changes
                    if c[0] <= last + self.PERIOD * 1e9 and c[1] >= first - self.PERIOD * 1e9]
        if not self.normal and not seen:
            seen = [self.changes[-1][2]]
        return "; ".join(dict.fromkeys(seen)) or None

    def close(self):
        self.stopping.set()
        self.thread.join(5)


# --- the contestants ----------------------------------------------------------

def parse_tovrel(line):
    if line.startswith(DETECTED_PREFIX):
        return line[len(DETECTED_PREFIX):], True
    return None, False


def parse_fswatch(line):
    words = line.split(" ")
    flags = set()
    while len(words) > 1 and words[-1] in FSWATCH_FLAGS:
        flags.add(words.pop())
    if not flags:
        return None, False
    return " ".join(words), bool(flags & {"Created", "MovedTo", "Renamed"})


def died_text(code):
    if code is None:
        return "died"
    if code < 0:
        return "died (signal %d)" % -code
    return "died (exit %d)" % code


class Contestant:
    def __init__(self, name, argv, parse, cycle=0.0, runs=None, parts=None):
        self.name = name
        self.argv = argv  # the watched folder is appended
        self.parse = parse
        # What Bench.start makes of it: a Watcher, whose lines are read, unless
        # told otherwise.
        self.runs = runs
        # The measures it takes part in; None for all of them.
        self.parts = parts
        # fswatch hands out what it saw once a second: after the last file
        # awaited, a duplicate could still be a cycle away, and a gap of a
        # cycle between its reports is no sign that it is done.
        self.grace = 0.3 + cycle
        self.least_quiet = 2 * cycle + 0.5

    def takes(self, part):
        return self.parts is None or part in self.parts


def contestants(tovrel):
    return [
        Contestant("tovrel", lambda d: [tovrel], parse_tovrel),
        Contestant("inotifywait", lambda d: inotifywait_argv(shutil.which("inotifywait"), d),
                   parse_inotifywait),
        Contestant("fswatch", lambda d: [shutil.which("fswatch"), "-r", "-x", d],
                   parse_fswatch, cycle=1.0),
        # A server that prints nothing per event: only its start-up compares.
        Contestant("watchman", None, None, runs=WatchmanServer, parts={"startup"}),
    ]


class Watcher(TimedLines):
    """One contestant running in one home, its lines timestamped as they come."""

    def __init__(self, contestant, home, bin_dir):
        self.name = contestant.name
        self.home = home
        self.downloads = os.path.join(home, "Downloads")
        self.probe_dir = os.path.normpath(self.downloads)
        self.parse = contestant.parse
        self.grace = contestant.grace
        self.least_quiet = contestant.least_quiet
        self.first = {}       # path -> time of its first report
        self.count = {}       # path -> number of reports
        self.verified = {}    # file name -> time of its "verified" alert line
        self.pending = set()  # paths still awaited
        self.pending_verified = set()
        self.probe_seen = None
        # Only lines that report something count as activity: fswatch keeps
        # telling about the folders it rescans for as long as it runs.
        self.last_report = now()
        env = {"HOME": home, "TOVREL_CLAMD_CONF": "/nonexistent/clamd.conf",
               "PATH": bin_dir + ":/usr/local/bin:/usr/bin:/bin",
               "LANG": "C.UTF-8"}
        super().__init__(contestant.argv(self.downloads), env, home,
                         os.path.join(home, "stderr.log"), threading.Condition())

    def on_line(self, t, line):
        path, counts = self.parse(line)
        if path is not None and counts:
            self.last_report = t
            path = os.path.normpath(path)
            self.count[path] = self.count.get(path, 0) + 1
            if path not in self.first:
                self.first[path] = t
                self.pending.discard(path)
            if (self.probe_seen is None and os.path.dirname(path) == self.probe_dir
                    and os.path.basename(path).startswith("probe-")):
                self.probe_seen = t
        elif line.startswith(VERIFIED_HEAD) and line.endswith(VERIFIED_TAIL):
            self.last_report = t
            name = line[len(VERIFIED_HEAD):-len(VERIFIED_TAIL)]
            self.verified.setdefault(name, t)
            self.pending_verified.discard(name)

    def died(self):
        with self.cond:
            return self.ended

    def why_not_ready(self):
        return self.describe_death() if self.died() else "never ready"

    def describe_death(self):
        text = died_text(self.returncode)
        said = self.stderr_lines()
        if said:
            # fswatch's last line is its status; the reason comes before it.
            last = " / ".join(said[-2:]).replace("|", "/")
            text += ": \u201c%s\u201d" % (last if len(last) <= 90 else last[:87] + "...")
        return text

    def wait_ready(self, limit, gap=0.005):
        """Writes a fresh probe file in the root every `gap` seconds until one
        is reported; returns the time from spawn to that first report in ns,
        or None if the watcher died or never answered."""
        deadline = time.monotonic() + limit
        self.probes = []
        while True:
            probe = os.path.join(self.downloads, "probe-%d.txt" % len(self.probes))
            touch(probe)
            self.probes.append(probe)
            with self.cond:
                self.cond.wait_for(lambda: self.probe_seen is not None or self.ended, gap)
                if self.probe_seen is not None:
                    return self.probe_seen - self.spawned
                if self.ended:
                    return None
            if time.monotonic() > deadline:
                return None

    def expect(self, paths=(), verified=()):
        with self.cond:
            self.pending = {os.path.normpath(p) for p in paths} - set(self.first)
            self.pending_verified = set(verified) - set(self.verified)

    def wait_done(self, quiet, limit):
        """Waits until everything expected was seen and a duplicate would have
        come by now, or nothing was reported for `quiet` seconds, or the
        watcher ended; bounded by `limit`. Says which of these it was."""
        deadline = time.monotonic() + limit
        quiet = max(quiet, self.least_quiet)
        # Silence before the call says nothing: the work may have just ended.
        called = now()
        with self.cond:
            while True:
                if self.ended:
                    return "ended"
                silent = (now() - max(self.last_report, called)) / 1e9
                complete = not self.pending and not self.pending_verified
                wait_for = (self.grace if complete else quiet) - silent
                left = deadline - time.monotonic()
                if wait_for <= 0:
                    return "complete" if complete else "quiet"
                if left <= 0:
                    return "bound"
                self.cond.wait(min(wait_for, left))

    def ready_for_work(self, sizes):
        """Ready, and done with reporting the probes, so that their backlog
        never stands in front of the files measured. None if it died or never
        answered."""
        if self.wait_ready(sizes.limit, gap=0.1) is None:
            return None
        self.expect(self.probes)
        self.wait_done(sizes.quiet, sizes.limit)
        return not self.ended or None

    def save(self, folder, tag):
        """Writes what the watcher printed, each line after its time since
        spawn in ms, and its standard error, under `folder`."""
        os.makedirs(folder, exist_ok=True)
        with self.cond:
            lines = list(self.lines)
        with open(os.path.join(folder, tag + ".out"), "w", errors="surrogateescape") as f:
            for t, line in lines:
                f.write("%10.3f %s\n" % (ms(t - self.spawned), line))
        shutil.copyfile(self.errors.name, os.path.join(folder, tag + ".err"))

    def stop(self):
        stop_process(self.proc, 10, signal.SIGINT)
        self.reader.join(10)
        self.errors.close()


class WatchmanServer:
    """A watchman server of its own for one start-up try, spoken to in JSON
    over its socket. Its socket, log, pid file and configuration sit in a
    folder of the home and it saves no state, so that neither a watchman the
    user runs nor /etc/watchman.json has a say, and nothing outlives the try.
    Talking to the socket, not through the watchman client, keeps the start of
    two client processes out of the figure."""

    SUN_PATH = 108  # the room for a socket's path, its NUL included

    def __init__(self, contestant, home, bin_dir):
        self.name = contestant.name
        self.home = home
        self.downloads = os.path.join(home, "Downloads")
        self.folder = os.path.join(home, "watchman")
        os.mkdir(self.folder)
        self.sock = os.path.join(self.folder, "sock")
        self.log_path = os.path.join(self.folder, "log")
        config = os.path.join(self.folder, "watchman.json")
        with open(config, "w") as f:
            f.write("{}\n")
        self.failure = None
        self.conn = self.answers = None
        self.answered = None
        env = {"HOME": home, "TMPDIR": self.folder, "WATCHMAN_CONFIG_FILE": config,
               "PATH": bin_dir + ":/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
        argv = [shutil.which("watchman"), "--foreground", "--no-save-state",
                "--sockname=" + self.sock, "--logfile=" + self.log_path,
                "--statefile=" + os.path.join(self.folder, "state"),
                "--pidfile=" + os.path.join(self.folder, "pid")]
        self.errors = open(os.path.join(home, "stderr.log"), "wb")
        self.spawned = now()
        self.proc = subprocess.Popen(argv, env=env, cwd=home, stdin=subprocess.DEVNULL,
                                     stdout=self.errors, stderr=self.errors)

    @property
    def pid(self):
        return self.proc.pid

    def died(self):
        return self.proc.poll() is not None

    def wait_ready(self, limit, gap=0.005):
        """Returns the time from spawn until `watch` of Downloads and then a
        synced `clock` were answered, in ns; None if it died, refused (see
        why_not_ready) or took longer than `limit`."""
        deadline = time.monotonic() + limit
        if len(os.fsencode(self.sock)) >= self.SUN_PATH:
            self.failure = "socket path too long: %s" % self.sock
            return None
        # Until it listens, the socket is missing or refuses.
        while True:
            conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
            try:
                conn.connect(self.sock)
                break
            except OSError:
                conn.close()
            if self.died() or time.monotonic() > deadline:
                return None
            time.sleep(gap)
        self.conn = conn
        self.answers = conn.makefile("rb")
        # watch answers only once the crawl of the tree is over; clock with a
        # sync_timeout then writes a cookie file in the root and answers once
        # the server's own inotify watch has reported it: the tree known and
        # the watch live, what a reported probe shows of the others.
        if self.ask(["watch", self.downloads], deadline) is None:
            return None
        left_ms = max(1, int((deadline - time.monotonic()) * 1000))
        if self.ask(["clock", self.downloads, {"sync_timeout": left_ms}], deadline) is None:
            return None
        return self.answered - self.spawned

    def ask(self, command, deadline):
        """Its answer to `command`, or None: an error it answered is kept in
        `failure`; a closed connection or the deadline leave it at None."""
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            self.conn.settimeout(left)
            self.conn.sendall(json.dumps(command).encode() + b"\n")
            while True:
                line = self.answers.readline()
                self.answered = now()
                if not line:
                    return None
                answer = json.loads(line)
                # Log lines and subscription news come unasked; none is asked
                # for here, but they would not be the answer.
                if not answer.get("unilateral"):
                    break
        except OSError:
            return None
        except ValueError:
            self.failure = "%s: an answer that is not JSON" % command[0]
            return None
        if "error" in answer:
            self.failure = "%s: \u201c%s\u201d" % (command[0], answer["error"])
            return None
        if "warning" in answer:
            log("%s: %s warns: %s" % (self.name, command[0], answer["warning"]))
        return answer

    def why_not_ready(self):
        if self.failure:
            text = self.failure.replace("|", "/")
            return text if len(text) <= 100 else text[:97] + "..."
        return self.describe_death() if self.died() else "never ready"

    def describe_death(self):
        text = died_text(self.proc.poll())
        # In the foreground it still writes its reasons to its log file; what
        # comes on standard error is from before that was open.
        said = []
        for path in (self.log_path, self.errors.name):
            try:
                with open(path, "rb") as f:
                    said = [l.strip() for l in f.read().decode("utf-8", "replace").splitlines()
                            if l.strip()]
            except OSError:
                pass
            if said:
                break
        if said:
            last = said[-1].replace("|", "/")
            text += ": \u201c%s\u201d" % (last if len(last) <= 90 else last[:87] + "...")
        return text

    def save(self, folder, tag):
        os.makedirs(folder, exist_ok=True)
        for path, suffix in ((self.log_path, ".log"), (self.errors.name, ".err")):
            if os.path.exists(path):
                shutil.copyfile(path, os.path.join(folder, tag + suffix))

    def stop(self):
        # Asked to shut down first, so that it removes its socket and any
        # cookie file itself; signalled, then killed, if it lingers.
        if self.conn is not None and not self.died():
            try:
                self.conn.settimeout(5)
                self.conn.sendall(b'["shutdown-server"]\n')
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        stop_process(self.proc, 5)
        for f in (self.answers, self.conn, self.errors):
            if f is not None:
                f.close()


# --- /proc ------------------------------------------------------------------

def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        data = f.read()
    # The name may hold spaces and parentheses; the fields follow the last ")".
    fields = data[data.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def thread_switches(pid):
    threads = {}
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "comm")) as f:
                comm = f.read().strip()
            voluntary = involuntary = 0
            with open(os.path.join(task, tid, "status")) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        voluntary = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        involuntary = int(line.split()[1])
            threads[int(tid)] = (comm, voluntary, involuntary)
        except OSError:
            pass  # the thread ended meanwhile
    return threads


# --- the workloads ---------------------------------------------------------------

def files_below(root):
    out = set()
    for folder, _, names in os.walk(root):
        for name in names:
            out.add(os.path.join(folder, name))
    return out


def rebase(paths, old, new):
    return {os.path.join(new, os.path.relpath(p, old)) for p in paths}


class Workload:
    """prepare(downloads) runs before the watcher starts; perform(downloads)
    after it is ready, and returns the paths of the files that exist in truth
    (a file renamed counts under the name it ends with)."""

    def __init__(self, name, perform, prepare=None):
        self.name = name
        self.perform = perform
        self.prepare = prepare or (lambda d: None)


def workloads(sizes, scratch, writer):
    src = os.path.join(scratch, "src")
    for d in range(sizes.tree_folders):
        folder = os.path.join(src, "f%d" % d, "inner")
        os.makedirs(folder)
        for n in range(sizes.tree_files):
            touch(os.path.join(folder, "file%d.txt" % n))
    src_files = files_below(src)
    archive = os.path.join(scratch, "tree.tar")
    with tarfile.open(archive, "w") as tar:
        tar.add(src, arcname="tree")
    to_move = os.path.join(scratch, "to-move")

    def flat(d):
        write(writer, "flat", d, "b", ".txt", sizes.flat)
        return {os.path.join(d, "b%d.txt" % n) for n in range(sizes.flat)}

    def nested(depth):
        def perform(d):
            write(writer, "nest", d, "n%d-" % depth, depth, sizes.nested, "x.sh")
            inner = "".join("/l%d" % level for level in range(1, depth))
            return {os.path.join(d, "n%d-%d%s" % (depth, n, inner), "x.sh")
                    for n in range(sizes.nested)}
        return perform

    def untar(d):
        subprocess.run(["tar", "-xf", archive, "-C", d], check=True)
        return rebase(src_files, src, os.path.join(d, "tree"))

    def copy(d):
        subprocess.run(["cp", "-r", src, os.path.join(d, "copied")], check=True)
        return rebase(src_files, src, os.path.join(d, "copied"))

    def move_prepare(d):
        # Outside the watched folder but on its file system, so that the move
        # is one rename.
        if os.path.exists(to_move):
            shutil.rmtree(to_move)
        shutil.copytree(src, to_move)

    def move_in(d):
        folders = [folder for folder, _, _ in os.walk(to_move)]
        truth = rebase(src_files, src, os.path.join(d, "moved"))
        target = os.path.join(d, "moved")
        os.rename(to_move, target)
        for folder in folders:
            path = os.path.join(target, os.path.relpath(folder, to_move), "later.txt")
            touch(path)
            truth.add(os.path.normpath(path))
        return truth

    # Folders that exist before the contestant starts.
    def folders_before(prefix, count):
        def prepare(d):
            for k in range(count):
                os.mkdir(os.path.join(d, "%s%d" % (prefix, k)))
        return prepare

    def renames(d):
        truth = set()
        for i in range(sizes.renames):
            folder = d if i % 2 == 0 else os.path.join(d, "sub%d" % (i // 2 % 4))
            partial = os.path.join(folder, "r%d.part" % i)
            touch(partial)
            final = os.path.join(folder, "r%d.sh" % i)
            os.rename(partial, final)
            truth.add(final)
        return truth

    def trickle(d):
        truth = set()
        start = time.monotonic()
        fresh = None
        for i in range(sizes.trickle):
            # Paced, not synchronised: the point is the spacing itself.
            delay = start + i * sizes.trickle_gap - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if i % 2 == 0:
                folder = os.path.join(d, "old%d" % (i // 2 % 5))
            else:
                # Every fifth file in a new folder comes right after its
                # mkdir; the others land in it later.
                if i // 2 % 5 == 0:
                    fresh = os.path.join(d, "new%d" % i)
                    os.mkdir(fresh)
                folder = fresh
            path = os.path.join(folder, "t%d.txt" % i)
            touch(path)
            truth.add(path)
        return truth

    t = sizes.tree_folders * sizes.tree_files
    return [
        Workload("flat burst, %d files in the root (C writer)" % sizes.flat, flat),
        Workload("mkdir + file at once, depth 1, x%d" % sizes.nested, nested(1)),
        Workload("mkdir + file at once, depth 3, x%d" % sizes.nested, nested(3)),
        Workload("mkdir + file at once, depth 5, x%d" % sizes.nested, nested(5)),
        Workload("tar -x, %d folders x %d files" % (sizes.tree_folders, sizes.tree_files), untar),
        Workload("cp -r of the same tree (%d files)" % t, copy),
        Workload("mv of a tree in, then a file in each of its folders", move_in, move_prepare),
        Workload("%d renames x.part -> x.sh, root and subfolders" % sizes.renames, renames,
                 folders_before("sub", 4)),
        Workload("trickle, %d files %d ms apart, old and new folders"
                 % (sizes.trickle, sizes.trickle_gap * 1000), trickle, folders_before("old", 5)),
    ]


# --- the measures ----------------------------------------------------------------

class Bench:
    def __init__(self, sizes, scratch, tovrel, logs=None):
        self.sizes = sizes
        self.logs = logs
        self.scratch = scratch
        self.bin_dir = private_bin(scratch)
        self.writer = compile_writer(scratch, WRITER_C)
        self.contestants = contestants(tovrel)
        self.homes = 0
        self.limits = LimitsWatch()
        self.notes = []

    def fresh_home(self):
        self.homes += 1
        home = os.path.join(self.scratch, "home%d" % self.homes)
        os.makedirs(os.path.join(home, "Downloads"))
        return home

    def start(self, contestant, home, what):
        self.limits.wait_normal(self.sizes.limit)
        return (contestant.runs or Watcher)(contestant, home, self.bin_dir)

    def taking(self, part):
        return [c for c in self.contestants if c.takes(part)]

    def finish(self, w, what, note=True):
        """Stops the watcher and keeps its output; says whether the system's
        inotify limits were changed while it ran (and notes it, unless the
        caller will run it again)."""
        w.stop()
        changed = self.limits.during(w.spawned, now())
        if changed:
            log("%s, %s: fs.inotify limits were changed meanwhile: %s" % (what, w.name, changed))
            if note:
                self.notes.append("%s, %s: the fs.inotify limits were changed by something "
                                  "else on the machine while it ran (%s); its figure is "
                                  "not to be trusted" % (what, w.name, changed))
        if self.logs:
            tag = "%03d-%s-%s" % (self.homes, w.name,
                                  "".join(ch if ch.isalnum() else "-" for ch in what)[:60])
            w.save(self.logs, tag)
        return changed

    def completeness(self):
        rows = []
        for workload in workloads(self.sizes, self.scratch, self.writer):
            row = {"name": workload.name}
            for c in self.taking("completeness"):
                # A run that the system's limits spoilt is run again.
                for attempt in range(3):
                    log("completeness: %s: %s" % (workload.name, c.name))
                    cell = self.completeness_cell(workload, c, last=attempt == 2)
                    if not cell.get("spoilt"):
                        break
                row[c.name] = cell
            rows.append(row)
        return rows

    def completeness_cell(self, workload, c, last):
        home = self.fresh_home()
        downloads = os.path.join(home, "Downloads")
        workload.prepare(downloads)
        w = self.start(c, home, workload.name)
        cell = {}
        if w.ready_for_work(self.sizes) is None:
            cell["died"] = w.describe_death() if w.died() else "never ready"
            cell["spoilt"] = self.finish(w, workload.name, note=last)
            log("  %s" % cell["died"])
            return cell
        truth = workload.perform(downloads)
        w.expect(truth)
        if w.wait_done(self.sizes.quiet, self.sizes.limit) == "bound":
            cell["bound"] = True
        if w.died():
            cell["died"] = w.describe_death()
        cell["spoilt"] = self.finish(w, workload.name, note=last)
        counts = [w.count.get(path, 0) for path in truth]
        cell.update(truth=len(truth), once=sum(1 for n in counts if n >= 1),
                    more=sum(1 for n in counts if n >= 2),
                    never=sum(1 for n in counts if n == 0))
        log("  reported %(once)d / twice %(more)d / never %(never)d of %(truth)d" % cell
            + (" (%s)" % cell["died"] if "died" in cell else ""))
        if c.name == "tovrel":
            missed = sorted(p for p in truth if p not in w.count)
            twice = sorted(p for p in truth if w.count.get(p, 0) > 1)
            for label, paths in (("never reported", missed), ("reported twice", twice)):
                if paths:
                    log("  tovrel %s: %d, e.g. %s" % (label, len(paths), ", ".join(paths[:3])))
        shutil.rmtree(home, ignore_errors=True)
        return cell

    def build_tree(self, folders, files):
        # Breadth first, twenty to a folder: 3 or 4 levels for these sizes;
        # `files` empty files in each folder, named as downloads are.
        root = os.path.join(self.scratch, "tree-%d-%d" % (folders, files))
        os.mkdir(root)
        parents, made = [root], 0
        while made < folders:
            children = []
            for parent in parents:
                for k in range(20):
                    if made == folders:
                        break
                    child = os.path.join(parent, "d%d" % k)
                    os.mkdir(child)
                    for f in range(files):
                        touch(os.path.join(child, "document-%d.pdf" % f))
                    children.append(child)
                    made += 1
            parents = children
        return root

    def restore_tree(self, downloads, tree, home):
        for name in os.listdir(downloads):
            # watchman removes its cookie files itself, unless it was killed
            # while one was out.
            if name.startswith(("probe-", ".watchman-cookie-")):
                os.unlink(os.path.join(downloads, name))
        os.rename(downloads, tree)
        shutil.rmtree(home, ignore_errors=True)

    def startup(self):
        # (contestant, (folders, files)) -> list of (ready ns, VmHWM KiB) or a death
        results = {}
        for shape in self.sizes.trees:
            folders, files = shape
            what = "%d folders x %d files" % shape
            log("start-up: building a tree of %s" % what)
            tree = self.build_tree(folders, files)
            for c in self.taking("startup"):
                tries = []
                for attempt in range(self.sizes.startup_tries):
                    log("start-up: %s: %s, try %d" % (what, c.name, attempt + 1))
                    home = os.path.join(self.scratch, "home-tree-%d-%d-%s-%d"
                                        % (folders, files, c.name, attempt))
                    os.mkdir(home)
                    downloads = os.path.join(home, "Downloads")
                    os.rename(tree, downloads)
                    w = self.start(c, home, "start-up on " + what)
                    ready = w.wait_ready(self.sizes.startup_limit)
                    if ready is None:
                        tries.append(w.why_not_ready())
                    else:
                        tries.append((ready, vm_hwm_kib(w.pid)))
                    self.finish(w, "start-up on " + what)
                    self.restore_tree(downloads, tree, home)
                    if ready is None:
                        break  # another try would only wait out the bound again
                results[c.name, shape] = tries
            shutil.rmtree(tree, ignore_errors=True)
        return results

    def latency(self):
        # The line is timed on plain files for everyone. Held files are timed
        # in a pass of their own: the thread that watches the quarantine
        # folder would otherwise compete with the one that reads the lines.
        results = {}
        n = self.sizes.latency
        passes = [(c, False) for c in self.taking("latency")]
        passes += [(c, True) for c in self.taking("latency") if c.name == "tovrel"]
        for c, held_pass in passes:
            log("latency: %s%s" % (c.name, ", held files" if held_pass else ""))
            home = self.fresh_home()
            downloads = os.path.join(home, "Downloads")
            arrivals = None
            if held_pass:
                quarantine = os.path.join(home, QUARANTINE)
                os.mkdir(quarantine)
                arrivals = FolderEvents(quarantine,
                                        FolderEvents.IN_MOVED_TO | FolderEvents.IN_CREATE)
            w = self.start(c, home, "latency")
            if w.ready_for_work(self.sizes) is None:
                if not held_pass:
                    results[c.name] = w.describe_death() if w.died() else "never ready"
                self.finish(w, "latency")
                if arrivals:
                    arrivals.close()
                continue
            created = {}
            start = time.monotonic()
            for i in range(n):
                delay = start + i * self.sizes.latency_gap - time.monotonic()
                if delay > 0:
                    time.sleep(delay)  # pacing, not synchronisation
                path = os.path.join(downloads, ("lat%d.sh" if held_pass else "lat%d.txt") % i)
                created[path] = now()
                touch(path)
            w.expect(created)
            w.wait_done(self.sizes.quiet, self.sizes.limit)
            if arrivals:
                with arrivals.cond:
                    arrivals.cond.wait_for(
                        lambda: all(os.path.basename(p) in arrivals.times for p in created),
                        self.sizes.quiet)
            died = w.describe_death() if w.died() else None
            self.finish(w, "latency")
            line = [w.first[p] - t for p, t in created.items() if p in w.first]
            if arrivals and not isinstance(results.get(c.name), dict):
                arrivals.close()
            elif arrivals:
                arrivals.close()
                held = [arrivals.times[os.path.basename(p)] - t for p, t in created.items()
                        if os.path.basename(p) in arrivals.times]
                results[c.name]["held"] = held
                results[c.name]["held_missing"] = n - len(held)
            else:
                results[c.name] = {"line": line, "missing": n - len(line), "died": died}
            shutil.rmtree(home, ignore_errors=True)
        return results

    def idle(self):
        idlers = self.taking("idle")
        log("idle: %d s with %s running at once"
            % (self.sizes.idle, ", ".join(c.name for c in idlers)))
        watchers = []
        results = {}
        try:
            for c in idlers:
                w = self.start(c, self.fresh_home(), "idle")
                if w.ready_for_work(self.sizes) is None:
                    results[c.name] = w.describe_death() if w.died() else "never ready"
                watchers.append(w)
            live = [w for w in watchers if w.name not in results and not w.died()]
            before = {w.name: cpu_ticks(w.pid) for w in live}
            tovrel = next((w for w in live if w.name == "tovrel"), None)
            threads_before = thread_switches(tovrel.pid) if tovrel else {}
            # The one deliberate wait: idling is what is measured.
            threading.Event().wait(self.sizes.idle)
            threads_after = thread_switches(tovrel.pid) if tovrel and not tovrel.died() else {}
            for w in live:
                if w.died():
                    results[w.name] = w.describe_death()
                else:
                    results[w.name] = cpu_ticks(w.pid) - before[w.name]
            threads = []
            for tid, (comm, voluntary, involuntary) in sorted(threads_after.items()):
                old = threads_before.get(tid, (comm, 0, 0))
                threads.append((comm, tid, voluntary - old[1], involuntary - old[2]))
            return results, threads
        finally:
            for w in watchers:
                self.finish(w, "idle")

    def throughput(self):
        results = {}
        tovrel = next((c for c in self.taking("throughput") if c.name == "tovrel"), None)
        if tovrel is None:
            return results
        for n in self.sizes.throughput:
            log("throughput: tovrel, %d files" % n)
            home = self.fresh_home()
            downloads = os.path.join(home, "Downloads")
            w = self.start(tovrel, home, "throughput")
            if w.ready_for_work(self.sizes) is None:
                results[n] = w.describe_death() if w.died() else "never ready"
                self.finish(w, "throughput %d" % n)
                continue
            names = ["tp%d.txt" % i for i in range(n)]
            w.expect(verified=names)
            first, _ = write(self.writer, "flat", downloads, "tp", ".txt", n)
            how = w.wait_done(self.sizes.quiet, self.sizes.limit)
            died = w.describe_death() if w.died() else None
            self.finish(w, "throughput %d" % n)
            seen = [w.verified[name] for name in names if name in w.verified]
            if died or len(seen) < n:
                why = died or ("cut at %.0f s" % self.sizes.limit if how == "bound" else "stalled")
                results[n] = "%s; %d of %d verified" % (why, len(seen), n)
            else:
                seconds = (max(seen) - first) / 1e9
                results[n] = (n / seconds, seconds)
            shutil.rmtree(home, ignore_errors=True)
        return results


# --- the tables -------------------------------------------------------------------

def completeness_table(rows, names, bound):
    out = ["| workload | files in truth | " + " | ".join(names) + " |",
           "|---|---:|" + "---:|" * len(names)]
    for row in rows:
        truths = {row[n]["truth"] for n in names if "truth" in row[n]}
        truth = "/".join(str(t) for t in sorted(truths)) or "?"
        cells = []
        for n in names:
            cell = row[n]
            if "truth" not in cell:
                cells.append(cell["died"])
                continue
            text = "%d / %d / %d" % (cell["once"], cell["more"], cell["never"])
            if cell.get("bound"):
                text += " (cut at %.0f s, still reporting)" % bound
            if "died" in cell:
                text = "**%s**: %s" % (cell["died"], text)
            cells.append(text)
        out.append("| %s | %s | %s |" % (row["name"], truth, " | ".join(cells)))
    return "\n".join(out)


def figure_table(names, sizes, startup, latency, idle_cpu, throughput):
    tick_ms = 1000 / os.sysconf("SC_CLK_TCK")
    out = ["| measure | " + " | ".join(names) + " |", "|---|" + "---:|" * len(names)]

    def row(label, values):
        out.append("| %s | %s |" % (label, " | ".join(values)))

    def dead_or(value, fmt):
        return value if isinstance(value, str) else fmt(value)

    def median_of(tries, index, fmt):
        failed = [t for t in tries if isinstance(t, str)]
        if failed:
            return failed[0]
        values = sorted(t[index] for t in tries)
        text = fmt(values[(len(values) - 1) // 2])
        if len(values) > 1:
            text += " (%s–%s)" % (fmt(values[0]), fmt(values[-1]))
        return text

    tries = sizes.startup_tries
    label = ", median of %d (min–max)" % tries if tries > 1 else ""
    def shape_of(folders, files):
        what = "%s %sfolders" % (format(folders, ","), "" if files else "empty ")
        return what + (" × %d files" % files if files else "")

    for shape in sizes.trees:
        row("ready on %s (ms%s)" % (shape_of(*shape), label),
            [median_of(startup.get((n, shape), ["—"]), 0, lambda v: "%.0f" % ms(v))
             for n in names])
    for shape in sizes.trees:
        row("VmHWM once ready on %s (MiB%s)" % (shape_of(*shape), label),
            [median_of(startup.get((n, shape), ["—"]), 1, lambda v: "%.1f" % (v / 1024))
             for n in names])

    def spread(values, missing):
        if not values:
            return "none reported"
        text = " / ".join("%.2f" % ms(v) for v in percentiles(values))
        return text + (" (%d never)" % missing if missing else "")

    row("creation → its line, p50 / p95 / p99 (ms, %d files %.0f ms apart)"
        % (sizes.latency, sizes.latency_gap * 1000),
        [dead_or(latency.get(n, "—"), lambda e: spread(e["line"], e["missing"])
                 + (" %s" % e["died"] if e["died"] else "")) for n in names])
    row("creation → in ~/%s, p50 / p95 / p99 (ms)" % QUARANTINE,
        [dead_or(latency.get(n, "—"), lambda e: spread(e["held"], e["held_missing"]) if "held" in e
                 else "—") for n in names])
    row("CPU while idle %d s (ticks of %.0f ms, utime+stime)" % (sizes.idle, tick_ms),
        [dead_or(idle_cpu.get(n, "—"), str) for n in names])
    for n_files in sizes.throughput:
        value = throughput.get(n_files, "—")
        text = value if isinstance(value, str) else "%.0f files/s (%.2f s)" % value
        row("end to end, burst of %s files" % format(n_files, ","),
            [text if n == "tovrel" else "—" for n in names])
    return "\n".join(out)


def threads_table(threads, seconds):
    out = ["| tovrel thread | voluntary switches in %d s | involuntary |" % seconds,
           "|---|---:|---:|"]
    for comm, tid, voluntary, involuntary in threads:
        out.append("| %s (tid %d) | %d | %d |" % (comm, tid, voluntary, involuntary))
    return "\n".join(out)


PARTS = ["completeness", "startup", "latency", "idle", "throughput"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="counts /10, trees of 100 and 1,000 folders, 5 s idle")
    parser.add_argument("--logs", metavar="DIR",
                        help="keep what each watcher printed, one file per run, in DIR")
    parser.add_argument("--only", metavar="NAME[,NAME]",
                        help="run only these contestants (tovrel, inotifywait, fswatch, watchman)")
    parser.add_argument("--parts", metavar="PART[,PART]",
                        help="measure only these: completeness, startup, latency, idle, "
                             "throughput (default: all)")
    parser.add_argument("tovrel", nargs="?", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "release", "tovrel"))
    args = parser.parse_args()
    tovrel = os.path.realpath(args.tovrel)
    if not os.access(tovrel, os.X_OK) and (not args.only or "tovrel" in args.only.split(",")):
        raise SystemExit("no tovrel binary at %s (see bench/README.md to build one)" % tovrel)
    names = ["tovrel", "inotifywait", "fswatch", "watchman"]
    if args.only:
        wanted = args.only.split(",")
        unknown = set(wanted) - set(names)
        if unknown:
            raise SystemExit("no such contestant: %s" % ", ".join(sorted(unknown)))
        names = [n for n in names if n in wanted]
    # watchman is a guest: measured where it is installed, never installed
    # for the bench.
    if "watchman" in names and shutil.which("watchman") is None:
        log("watchman is not installed: left out")
        names.remove("watchman")
    ensure_peers([n for n in names if n not in ("tovrel", "watchman")])
    sizes = Sizes(args.quick)
    began = time.monotonic()
    scratch = os.path.realpath(tempfile.mkdtemp(prefix="tovrel-bench-"))
    bench = None
    try:
        bench = Bench(sizes, scratch, tovrel,
                      os.path.abspath(args.logs) if args.logs else None)
        bench.contestants = [c for c in bench.contestants if c.name in names]
        facts = machine_facts(scratch, names)
        parts = args.parts.split(",") if args.parts else PARTS
        unknown = set(parts) - set(PARTS)
        if unknown:
            raise SystemExit("no such part: %s" % ", ".join(sorted(unknown)))
        rows = bench.completeness() if "completeness" in parts else []
        startup = bench.startup() if "startup" in parts else {}
        latency = bench.latency() if "latency" in parts else {}
        idle_cpu, threads = bench.idle() if "idle" in parts else ({}, [])
        throughput = bench.throughput() if "throughput" in parts else {}
    finally:
        if bench is not None:
            bench.limits.close()
        shutil.rmtree(scratch, ignore_errors=True)
    print("Machine: %s%s." % (facts, "; --quick" if args.quick else ""))
    print()
    if rows:
        print("Reported at least once / twice or more / never, of the files in truth:")
        print()
        print(completeness_table(rows, [c.name for c in bench.taking("completeness")],
                                 sizes.limit))
        print()
    # A column for a contestant that took part in none of the measures run
    # would hold only dashes.
    columns = [c.name for c in bench.contestants if c.parts is None or c.parts & set(parts)]
    print(figure_table(columns, sizes, startup, latency, idle_cpu, throughput))
    print()
    if threads:
        print(threads_table(threads, sizes.idle))
    for note in bench.notes:
        print()
        print("Note: %s." % note)
    log("done in %.0f s" % (time.monotonic() - began))


if __name__ == "__main__":
    main()
