#!/usr/bin/env python3
"""How long installers stay in ~/Downloads when they arrive in a burst, with
tovrel alerting through the real notify-send and a real notification daemon.

    python3 bench/hold_burst.py [path/to/tovrel]            # default build/release/tovrel
    python3 bench/hold_burst.py --shapes 50:5,200:10,300:10,1000:10 --limit 300
    python3 bench/hold_burst.py --files 1000 --installers 10 --skip-latency
    python3 bench/hold_burst.py --clamd --shapes 300:10,1000:10 --rounds 2 --skip-latency

It starts a private desktop: Xvfb, a session dbus-daemon of its own (on a
socket in a temporary folder) and dunst, the notification daemon, with
notifications stacked without limit. Then, for each shape N:K:

- a fresh dunst, a fresh home whose Downloads is watched, and a fresh tovrel
  whose notify-send is /usr/bin/notify-send, talking to that dunst;
- once tovrel has reported a probe file and finished alerting about it, a C
  writer creates N files in Downloads as fast as it can, K of them installers
  (`.sh`) spread evenly through the burst and the rest `.txt`, taking the
  monotonic clock just before each open;
- an inotify watch on Downloads (IN_MOVED_FROM | IN_DELETE, through ctypes,
  timestamped in its own thread) gives the moment each installer left, so
  "creation -> gone" is the time an installer stayed where the user could
  open it;
- every line tovrel prints is timestamped by a reader thread. The time from
  a file's "Dectected New file: PATH" line to its "[ALERT] ..." line is what
  handling that file took, nearly all of it the wait for notify-send;
- once every file has its alert line (or --limit seconds after the burst
  began, whichever comes first) tovrel is stopped and dunst is asked how many
  notifications it received: the ids of two notifications of our own, one
  before tovrel starts and one after it stopped, count them exactly, beside
  `dunstctl count` (waiting / displayed / history; its history keeps 200).

With --clamd, the bench starts a clamd of its own (a database of one
signature, on a socket in the scratch folder), and runs each shape twice a
round, alternating: once with tovrel's TOVREL_CLAMD_CONF naming a clamd.conf
with no socket (no scanner), once naming that clamd. With clamd, a shape is
done once every held file also has its scanner line ("ClamAV ... in
'NAME'."), and the table counts those lines. Without --clamd every run is
without a scanner: the machine's own /etc/clamav/clamd.conf is never used.

A last pass times creation -> "Dectected New file: PATH" for tovrel and the
line naming the file for `inotifywait -m -r`, each on its own Downloads,
200 files created one at a time 10 ms apart (--skip-latency leaves it out).
--keep keeps the scratch folder: every line each watcher printed, with its
time in ms since spawn, and the logs of Xvfb, dbus-daemon and each dunst.

Python 3 standard library and `cc` (without it, a slower writer in Python);
Xvfb, dbus-daemon, dunst, dunstctl, notify-send, busctl and inotifywait on
/usr/bin or /bin. Progress goes to standard error, the Markdown tables to
standard output. Times are CLOCK_MONOTONIC throughout. Absolute figures move
with whatever else the machine is doing; compare within one run.
"""
import argparse
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# benchlib sits beside this script: found there even when Python leaves the
# script's folder off sys.path (-P, PYTHONSAFEPATH).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (CLAMD_CONF_VARIABLE, DETECTED_PREFIX, LIMITS, Clamd, FolderEvents,
                      TimedLines, compile_writer, inotify_limits, inotifywait_argv, no_clamd_conf,
                      now, percentile, stop_process, touch)
from benchlib import parse_inotifywait as inotifywait_line

PATH = "/usr/bin:/bin"
WATCH_PREFIX = "Tovrel starting watch on: "
ALERT_PREFIX = "[ALERT] "
ALERT_ERROR_PREFIX = "[Linux Alert Error]"
# The alert lines that end the handling of one file name it in quotes:
# "... 'NAME' has been verified.", "... has held 'NAME' for ...", "... could
# not hold 'NAME' for ...".
ALERT_NAME = re.compile(r"'(.*)' (?:has been verified\.|for secondary review\.)")
# What the scanner said of a held file, one line after its alert: "ClamAV
# found 'X' in 'NAME'.", "ClamAV 1.4.6 found nothing it knows in 'NAME'.",
# "ClamAV did not scan 'NAME': ...", "ClamAV could not scan 'NAME': ...".
SCANNER_LINE = re.compile(r"^ClamAV (?:found '.*' in '(.*)'\.$|\S+ found nothing it knows in "
                          r"'(.*)'\.$|(?:did not|could not) scan '(.*?)': )")
UNREACHABLE_PREFIX = "Tovrel cannot reach "

# dunst's look, and a history of 200, as the desktop tests have it.
DUNSTRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "dunstrc")
HISTORY_LENGTH = 200

# No service folders: between two dunsts, a notify-send must not have the bus
# start the system's own dunst (org.knopwob.dunst.service) with its own config.
BUS_CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                          "session-bus.conf")

# The writer reads all names first, then creates them; it prints the times
# only at the end, so that printing never paces the burst.
WRITER_C = r"""
/* writer DIR GAP_NS < names
   Creates DIR/NAME with one byte for each name read (one a line), GAP_NS
   apart (0: as fast as it can). Prints "FIRST_NS END_NS", then "NAME T_NS"
   for each, T_NS being the monotonic clock just before its open. */
int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: writer DIR GAP_NS < names\n");
    return 2;
  }
  long long gap = atoll(argv[2]);
  char **names;
  size_t count = read_lines(&names);
  long long *at = calloc(count ? count : 1, sizeof *at);
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!at || dir < 0) {
    perror(argv[1]);
    return 1;
  }
  long long start = now_ns();
  for (size_t n = 0; n < count; ++n) {
    wait_until_due(start, n, gap);
    at[n] = now_ns();
    int fd = openat(dir, names[n], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, "x", 1) != 1 || close(fd) != 0) {
      perror(names[n]);
      return 1;
    }
  }
  long long end = now_ns();
  printf("%lld %lld\n", count ? at[0] : start, end);
  for (size_t n = 0; n < count; ++n) printf("%s %lld\n", names[n], at[n]);
  return 0;
}
"""

STARTED = now()


class BenchError(Exception):
    """A step that failed; it ends its row of the tables, not the run."""


def log(message):
    print("[%7.1f s] %s" % ((now() - STARTED) / 1e9, message), file=sys.stderr, flush=True)


def seconds(ns):
    return "%.2f" % (ns / 1e9)


def millis(ns):
    return "%.1f" % (ns / 1e6)


def wait_until(predicate, limit, step=0.05):
    """Polls `predicate` until it holds or `limit` seconds have passed."""
    deadline = time.monotonic() + limit
    while True:
        if predicate():
            return True
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        threading.Event().wait(min(step, left))


# --- processes -------------------------------------------------------------------

def children_of(pid):
    found = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                found += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return found


def command_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def stop_pid(pid, name, grace=2.0):
    """For a process that is not our child: signal by PID, with the same
    bound and SIGKILL after it, as long as it still is the program named."""
    if command_name(pid) != name:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    if not wait_until(lambda: command_name(pid) != name, grace):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def read_fd_line(fd, limit):
    """One line from a pipe that a starting daemon writes to, bounded."""
    data = b""
    deadline = time.monotonic() + limit
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 4096)
        if not chunk:
            return None
        data += chunk
    return data.decode().strip()


# --- the system-wide inotify limits -----------------------------------------------

class InotifyLimits:
    """The fs.inotify limits are the whole machine's: a test elsewhere that
    lowers them for a while makes a watcher fail, or a watch miss events,
    through no fault of its own. Remembers them as they were at the start."""

    def __init__(self):
        self.baseline = inotify_limits()

    def changed(self):
        """What differs from the start, or None."""
        now_ = inotify_limits()
        text = ", ".join("%s %d (was %d)" % (k, now_[k], self.baseline[k])
                         for k in LIMITS if now_[k] != self.baseline[k])
        return text or None

    def wait_normal(self, limit):
        change = self.changed()
        if change:
            log("waiting for the fs.inotify limits to come back: %s" % change)
            if not wait_until(lambda: self.changed() is None, limit):
                log("still changed after %d s; going on" % limit)


# --- the desktop -----------------------------------------------------------------

class Desktop:
    """Xvfb, a session bus and dunst, all private to this run."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.home = os.path.join(scratch, "desktop-home")
        self.runtime = os.path.join(scratch, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        self.xvfb = self.bus = self.dunst = None
        self.env = {"PATH": PATH, "HOME": self.home, "LANG": "C.UTF-8",
                    "XDG_RUNTIME_DIR": self.runtime}
        self.dunst_starts = 0

    def _log(self, name):
        return open(os.path.join(self.scratch, name), "ab")

    def _spawn_announcing(self, argv_for_fd, what):
        """Starts a daemon that writes one line to the descriptor it is given
        once it is ready; returns the process and that line. The descriptor
        keeps its number in the daemon, and the daemon is told that number."""
        r, w = os.pipe()
        try:
            with self._log(what + ".log") as errors:
                try:
                    proc = subprocess.Popen(argv_for_fd(w), env=self.env, pass_fds=(w,),
                                            stdin=subprocess.DEVNULL, stdout=errors,
                                            stderr=errors, cwd=self.home)
                except OSError as e:
                    raise BenchError("cannot start %s: %s" % (what, e))
            os.close(w)
            w = None
            line = read_fd_line(r, 30)
        finally:
            os.close(r)
            if w is not None:
                os.close(w)
        if not line:
            stop_process(proc)
            raise BenchError("%s did not start (see %s.log in %s)" % (what, what, self.scratch))
        return proc, line

    def start(self):
        self.xvfb, number = self._spawn_announcing(
            lambda fd: ["/usr/bin/Xvfb", "-displayfd", str(fd), "-screen", "0", "1024x768x24",
                        "-nolisten", "tcp"], "xvfb")
        self.env["DISPLAY"] = ":" + number
        config = os.path.join(self.scratch, "session-bus.conf")
        with open(config, "w") as f:
            with open(BUS_CONFIG) as template:
                f.write(template.read().replace("@LISTEN@", "unix:dir=" + self.runtime))
        self.bus, address = self._spawn_announcing(
            lambda fd: ["/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                        "--nopidfile", "--print-address=%d" % fd], "dbus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.rc = DUNSTRC
        log("desktop: DISPLAY=%s, bus %s" % (self.env["DISPLAY"], address))

    def run(self, argv, limit=30):
        """A short client command (busctl, dunstctl, notify-send) on this
        desktop; its standard output, or None if it failed or overran."""
        try:
            done = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  timeout=limit, text=True)
        except subprocess.TimeoutExpired:
            return None
        return done.stdout if done.returncode == 0 else None

    def notifications_owner(self):
        out = self.run(["busctl", "--user", "status", "org.freedesktop.Notifications"], 5)
        if out is None:
            return None
        for line in out.splitlines():
            if line.startswith("PID="):
                return int(line[4:])
        return None

    def start_dunst(self):
        """A fresh dunst (its history and stack start empty), once it owns
        org.freedesktop.Notifications."""
        self.stop_dunst()
        self.dunst_starts += 1
        with self._log("dunst-%d.log" % self.dunst_starts) as out:
            self.dunst = subprocess.Popen(["/usr/bin/dunst", "-config", self.rc], env=self.env,
                                          stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                          cwd=self.home)
        pid = self.dunst.pid
        if not wait_until(lambda: self.dunst.poll() is not None
                          or self.notifications_owner() == pid, 30):
            raise BenchError("dunst did not take org.freedesktop.Notifications within 30 s")
        if self.dunst.poll() is not None:
            raise BenchError("dunst exited (%d) at start" % self.dunst.returncode)

    def stop_dunst(self):
        if self.dunst is not None:
            stop_process(self.dunst)
            self.dunst = None

    def notification_id(self):
        """Sends a notification that expires at once; returns its id. Ids
        count up by one per notification received, so two of these tell how
        many came between them."""
        out = self.run(["notify-send", "-p", "-t", "1", "hold_burst", "count"], 60)
        try:
            return int(out.split()[0])
        except (AttributeError, IndexError, ValueError):
            return None

    def counts(self):
        """dunstctl count: waiting, displayed, history (None where it fails)."""
        out = {}
        for what in ("waiting", "displayed", "history"):
            text = self.run(["dunstctl", "count", what], 30)
            try:
                out[what] = int(text.strip())
            except (AttributeError, ValueError):
                out[what] = None
        return out

    def stop(self):
        self.stop_dunst()
        for proc in (self.bus, self.xvfb):
            if proc is not None:
                stop_process(proc)


# --- what the watchers print and what leaves Downloads -----------------------------------

class Watcher(TimedLines):
    """A watcher program run in a home, each line of its standard output
    timestamped by a reader thread as it arrives."""

    def __init__(self, argv, env, home, cond, parse, tag):
        self.parse = parse
        self.home = home
        self.downloads = os.path.join(home, "Downloads")
        self.state = {"watching": None, "detected": {}, "alerts": {}, "alert_errors": 0,
                      "scanned": {}, "unreachable": 0}
        super().__init__(argv, env, home, os.path.join(home, tag + ".err"), cond)

    def on_line(self, t, line):
        self.parse(self.state, line, t)

    @property
    def detected(self):
        return self.state["detected"]

    @property
    def alerts(self):
        return self.state["alerts"]

    def wait(self, predicate, limit):
        """Waits, bounded, until `predicate` (called under the lock) holds or
        the watcher has ended; says whether it holds."""
        with self.cond:
            self.cond.wait_for(lambda: predicate() or self.ended, limit)
            return predicate()

    def wait_ready(self, limit, gap=0.1, settle=True):
        """Writes probe-N.txt every `gap` seconds until one is reported; then,
        if `settle`, waits for the alert line of every probe that was reported
        or may still be, so that no probe's alert stands in front of the work.
        Returns the number of probes reported, or None."""
        deadline = time.monotonic() + limit
        probes = []
        while True:
            path = os.path.join(self.downloads, "probe-%d.txt" % len(probes))
            touch(path)
            probes.append(path)
            if self.wait(lambda: any(p in self.detected for p in probes),
                         min(gap, max(0, deadline - time.monotonic()))):
                break
            if self.ended or time.monotonic() > deadline:
                return None
        with self.cond:
            first = min(i for i, p in enumerate(probes) if p in self.detected)
        awaited = probes[first:]
        if settle:
            names = [os.path.basename(p) for p in awaited]
            self.wait(lambda: all(n in self.alerts for n in names),
                      max(0, deadline - time.monotonic()))
        else:
            self.wait(lambda: all(p in self.detected for p in awaited),
                      max(0, deadline - time.monotonic()))
        with self.cond:
            return sum(1 for p in probes if p in self.detected)

    def stop(self, grace=5.0):
        """SIGTERM, a bounded wait, SIGKILL; then ends whatever notify-send
        the SIGKILL left behind, which would otherwise hold its standard
        output open."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(grace)
        except subprocess.TimeoutExpired:
            children = children_of(self.proc.pid)
            self.proc.kill()
            code = self.proc.wait(grace)
            for pid in children:
                stop_pid(pid, "notify-send")
        self.reader.join(10)
        self.errors.close()
        return code

    def said(self):
        """The last line it wrote to standard error, if any."""
        lines = self.stderr_lines()
        return lines[-1] if lines else ""

    def save(self, path):
        with self.cond:
            lines = list(self.lines)
        with open(path, "w", errors="surrogateescape") as f:
            for t, line in lines:
                f.write("%12.3f %s\n" % ((t - self.spawned) / 1e6, line))


def parse_tovrel(state, line, t):
    if line.startswith(DETECTED_PREFIX):
        state["detected"].setdefault(os.path.normpath(line[len(DETECTED_PREFIX):]), t)
    elif line.startswith(ALERT_PREFIX):
        found = ALERT_NAME.search(line)
        if found:
            state["alerts"].setdefault(found.group(1), t)
    elif line.startswith(WATCH_PREFIX):
        state["watching"] = os.path.normpath(line[len(WATCH_PREFIX):])
    elif line.startswith(ALERT_ERROR_PREFIX):
        state["alert_errors"] += 1
    elif line.startswith("ClamAV "):
        said = SCANNER_LINE.match(line)
        if said:
            name = next(g for g in said.groups() if g is not None)
            state["scanned"].setdefault(name, []).append(t)
    elif line.startswith(UNREACHABLE_PREFIX):
        state["unreachable"] += 1


def parse_inotifywait(state, line, t):
    path, new = inotifywait_line(line)
    if new:
        state["detected"].setdefault(os.path.normpath(path), t)


# --- writing files ---------------------------------------------------------------

def writer_if_cc(scratch):
    if shutil.which("cc") is None:
        log("no cc: the files are written from Python, more slowly")
        return None
    return compile_writer(scratch, WRITER_C)


def write_files(writer, folder, names, gap_ns, limit):
    """Creates the files, `gap_ns` apart (0: as fast as possible). Returns
    (first open, end of the last close, {name: time just before its open}),
    all CLOCK_MONOTONIC ns."""
    if writer is None:
        return write_files_python(folder, names, gap_ns)
    try:
        done = subprocess.run([writer, folder, str(gap_ns)], input="\n".join(names) + "\n",
                              stdout=subprocess.PIPE, text=True, check=True, timeout=limit)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        raise BenchError("the writer failed: %s" % e)
    lines = done.stdout.splitlines()
    first, end = (int(x) for x in lines[0].split())
    created = {}
    for line in lines[1:]:
        name, _, t = line.rpartition(" ")
        created[name] = int(t)
    return first, end, created


def write_files_python(folder, names, gap_ns):
    created = {}
    start = now()
    for n, name in enumerate(names):
        if gap_ns:
            left = start + n * gap_ns - now()
            if left > 0:
                time.sleep(left / 1e9)  # pacing, not synchronisation
        created[name] = now()
        touch(os.path.join(folder, name))
    end = now()
    return min(created.values(), default=start), end, created


def burst_names(files, installers):
    """N names, K of them `.sh` spread evenly (the middle of each K-th)."""
    held = {(2 * j + 1) * files // (2 * installers) for j in range(installers)}
    width = len(str(files - 1))
    return ["f%0*d%s" % (width, i, ".sh" if i in held else ".txt") for i in range(files)]


# --- the runs ---------------------------------------------------------------------

class Bench:
    """The shapes and the latency pass, on one desktop."""

    def __init__(self, args, scratch, desktop, writer, clamd=None):
        self.limits = InotifyLimits()
        self.args = args
        self.scratch = scratch
        self.desktop = desktop
        self.writer = writer
        self.homes = 0
        self.clamd = clamd
        self.no_clamd = no_clamd_conf(scratch)

    def fresh_home(self, tag):
        self.homes += 1
        home = os.path.join(self.scratch, "home-%d-%s" % (self.homes, tag))
        os.makedirs(os.path.join(home, "Downloads"))
        return home

    def env_for(self, home, with_clamd=False):
        env = dict(self.desktop.env)
        env["HOME"] = home
        env[CLAMD_CONF_VARIABLE] = self.clamd.conf if with_clamd else self.no_clamd
        return env

    def start_watcher(self, name, tag, cond, tries=3, with_clamd=False):
        """tovrel or inotifywait in a fresh home, once it has reported a probe
        file (tovrel: once it has also said where it watches, and finished
        alerting about the probes). A watcher that ends at start, as when the
        inotify limits were lowered meanwhile, is tried again in a new home.
        Returns (watcher, home)."""
        for attempt in range(1, tries + 1):
            self.limits.wait_normal(self.args.limit)
            home = self.fresh_home(tag)
            downloads = os.path.join(home, "Downloads")
            if name == "tovrel":
                w = Watcher([self.args.tovrel], self.env_for(home, with_clamd), home, cond,
                            parse_tovrel, name)
            else:
                w = Watcher(inotifywait_argv("inotifywait", downloads), self.env_for(home), home,
                            cond, parse_inotifywait, name)
            failure = None
            if name == "tovrel" and not w.wait(lambda: w.state["watching"] is not None, 60):
                failure = "never said it started watching"
            elif name == "tovrel" and w.state["watching"] != os.path.normpath(downloads):
                failure = "watches %s, not %s" % (w.state["watching"], downloads)
            elif w.wait_ready(60, settle=(name == "tovrel")) is None:
                failure = "never reported a probe file"
            if not failure:
                return w, home
            died = w.ended
            code = w.stop()
            said = w.said()
            if died:
                failure = "ended (exit %s)" % code
            failure = "%s %s%s" % (name, failure, ": " + said if said else "")
            log("%s (try %d of %d)" % (failure, attempt, tries))
            if not died:
                break
        raise BenchError(failure)

    def wait_settled(self, label, w, departures, names, held, first, deadline, scanned=False):
        """Until every installer has left and every file has its alert line
        (with `scanned`, and every installer its scanner line), tovrel has
        ended, or the deadline; progress every 10 s meanwhile. Returns the
        changes seen in the inotify limits (looked at then)."""

        def settled():
            # The counts first: this runs on every line tovrel prints.
            return (len(departures.times) >= len(held) and len(w.alerts) >= len(names)
                    and (not scanned or len(w.state["scanned"]) >= len(held))
                    and all(n in departures.times for n in held)
                    and all(n in w.alerts for n in names)
                    and (not scanned or all(n in w.state["scanned"] for n in held)))

        note = now() + 10 * 10**9
        changes = []
        with w.cond:
            while not settled() and not w.ended and now() < deadline:
                w.cond.wait((min(deadline, note) - now()) / 1e9)
                if now() >= note:
                    note += 10 * 10**9
                    changes.append(self.limits.changed())
                    log("shape %s: %d of %d handled, %d of %d installers gone, %.0f s in"
                        % (label, sum(1 for n in names if n in w.alerts), len(names),
                           sum(1 for n in held if n in departures.times), len(held),
                           (now() - first) / 1e9))
        changes.append(self.limits.changed())
        return [c for c in dict.fromkeys(changes) if c]

    def shape(self, files, installers, with_clamd=False):
        label = "%d:%d" % (files, installers)
        if self.clamd is not None:
            label += ", with clamd" if with_clamd else ", no clamd"
        limit = self.args.limit
        log("shape %s: fresh dunst, home and tovrel" % label)
        if with_clamd and not self.clamd.alive():
            raise BenchError("clamd is no longer running (see %s)" % self.clamd.log)
        self.desktop.start_dunst()
        cond = threading.Condition()
        w, home = self.start_watcher("tovrel", "burst-%d-%d%s" % (
            files, installers, "-clamd" if with_clamd else ""), cond, with_clamd=with_clamd)
        downloads = os.path.join(home, "Downloads")
        names = burst_names(files, installers)
        held = [n for n in names if n.endswith(".sh")]
        departures = None
        try:
            before_id = self.desktop.notification_id()
            try:
                departures = FolderEvents(
                    downloads, FolderEvents.IN_MOVED_FROM | FolderEvents.IN_DELETE, cond)
            except OSError as e:
                raise BenchError("no inotify watch for the departures: %s" % e)
            log("shape %s: writing %d files, %d installers" % (label, files, installers))
            first, end, created = write_files(self.writer, downloads, names, 0, limit)
            log("shape %s: written in %s ms; waiting (at most %g s from the first file)"
                % (label, millis(end - first), limit))
            changes = self.wait_settled(label, w, departures, names, held, first,
                                        first + limit * 10**9, scanned=with_clamd)
            waited = now() - first
        finally:
            ended = w.ended
            code = w.stop()
            if departures is not None:
                departures.close()
        counts = self.desktop.counts()
        after_id = self.desktop.notification_id()
        self.desktop.stop_dunst()
        if self.args.keep:
            w.save(os.path.join(home, "tovrel.out"))
        with cond:
            gone = {n: departures.times[n] - created[n] for n in held if n in departures.times}
            handled = [(w.detected[os.path.join(downloads, n)], w.alerts[n]) for n in names
                       if n in w.alerts and os.path.join(downloads, n) in w.detected]
            reported = [os.path.join(downloads, n) in w.detected and n in w.alerts
                        for n in names]
            lines = [len(w.state["scanned"].get(n, ())) for n in held]
            scan_delays = [w.state["scanned"][n][0] - created[n] for n in held
                           if n in w.state["scanned"]]
            result = {
                "label": label, "files": files, "installers": installers,
                "clamd": with_clamd, "scan_once": sum(1 for c in lines if c == 1),
                "scan_twice": sum(1 for c in lines if c > 1),
                "scan_never": sum(1 for c in lines if c == 0),
                "scan_delays": scan_delays, "unreachable": w.state["unreachable"],
                "write": end - first, "gone": gone, "held": held,
                "waited": waited, "limit": limit,
                "handled": sum(1 for n in names if n in w.alerts),
                "per_file": [a - d for d, a in sorted(handled)],
                "positions": [i for i, ok in enumerate(reported) if ok],
                "per_position": [w.alerts[n] - w.detected[os.path.join(downloads, n)]
                                 for n, ok in zip(names, reported) if ok],
                "span": (max(a for _, a in handled) - min(d for d, _ in handled)
                         if handled else None),
                "alert_errors": w.state["alert_errors"],
                "counts": counts, "received": (after_id - before_id - 1
                                                if after_id and before_id else None),
                "still": [n for n in held if os.path.exists(os.path.join(downloads, n))],
                "died": ("exit %s: %s" % (code, w.said())) if ended else None,
                "overflowed": departures.overflowed, "limits": changes,
            }
        log("shape %s: %d of %d handled, %d of %d installers gone after %.0f s"
            % (label, result["handled"], files, len(gone), installers, waited / 1e9))
        if not self.args.keep:
            shutil.rmtree(home, ignore_errors=True)
        return result

    def latency(self):
        n, gap = 200, 10 * 10**6
        results = {}
        for name in ("tovrel", "inotifywait"):
            log("latency: %s, %d files %d ms apart" % (name, n, gap // 10**6))
            cond = threading.Condition()
            try:
                if name == "tovrel":
                    self.desktop.start_dunst()
                w, home = self.start_watcher(name, "latency-" + name, cond)
            except BenchError as e:
                results[name] = {"failed": str(e)}
                continue
            downloads = os.path.join(home, "Downloads")
            names = ["lat%d.txt" % i for i in range(n)]
            paths = [os.path.join(downloads, x) for x in names]
            try:
                first, _, created = write_files(self.writer, downloads, names, gap,
                                                self.args.limit)
                complete = w.wait(lambda: all(p in w.detected for p in paths),
                                  max(0, (first - now()) / 1e9 + self.args.limit))
                waited = now() - first
            finally:
                w.stop()
                self.desktop.stop_dunst()
            if self.args.keep:
                w.save(os.path.join(home, name + ".out"))
            with cond:
                delays = [w.detected[p] - created[x] for p, x in zip(paths, names)
                          if p in w.detected]
            results[name] = {"delays": delays, "n": n, "complete": complete,
                             "waited": waited}
            if not self.args.keep:
                shutil.rmtree(home, ignore_errors=True)
        return results


# --- tables ----------------------------------------------------------------------

def done_shapes(results):
    return [r for r in results if "failed" not in r]


def hold_table(results):
    out = ["| shape (files:installers) | burst written in | installers gone | "
           "creation → gone, median | max | still in Downloads | files handled | "
           "notifications dunst received |",
           "|---|---:|---:|---:|---:|---|---:|---|"]
    for r in results:
        if "failed" in r:
            out.append("| %s | **failed: %s** | | | | | | |"
                       % (r["label"], r["failed"].replace("|", "/")))
            continue
        gone = list(r["gone"].values())
        missing = [n for n in r["held"] if n not in r["gone"]]
        still = ("after %s s: %s" % (seconds(r["waited"]), ", ".join(missing))
                 if missing else "none")
        c = r["counts"]
        shown = " / ".join("—" if c[k] is None else str(c[k])
                           for k in ("waiting", "displayed", "history"))
        received = "—" if r["received"] is None else str(r["received"])
        if r["died"]:
            cut = " (tovrel ended)"
        elif r["handled"] < r["files"]:
            cut = " (cut at %s s)" % seconds(r["waited"])
        else:
            cut = ""
        out.append("| %s | %s ms | %d / %d | %s | %s | %s | %d / %d%s | %s; "
                   "waiting / displayed / history: %s |" % (
                       r["label"], millis(r["write"]), len(gone), r["installers"],
                       seconds(statistics.median(gone)) + " s" if gone else "—",
                       seconds(max(gone)) + " s" if gone else "—", still,
                       r["handled"], r["files"], cut, received, shown))
    return "\n".join(out)


def clamd_table(results):
    """Each shape's runs without and with clamd side by side, by round, and
    the median over the rounds."""
    runs = {}
    for r in done_shapes(results):
        runs.setdefault("%d:%d" % (r["files"], r["installers"]), {}).setdefault(
            r["round"], {})[r["clamd"]] = r

    def last(r):
        return max(r["gone"].values()) if r and r["gone"] else None

    def ms(ns):
        return "%.0f ms" % (ns / 1e6) if ns is not None else "—"

    def ratio(a, b):
        return "%.2f" % (b / a) if a and b is not None else "—"

    out = ["| shape | round | last installer out of Downloads (max creation → gone), no clamd | "
           "with clamd | with / without | held files with one scanner line / two or more / "
           "none | creation → scanner line, median | max |",
           "|---|---|---:|---:|---:|---|---:|---:|"]
    for shape, rounds in runs.items():
        lasts = {False: [], True: []}
        delays = []
        for round_, pair in sorted(rounds.items()):
            without, with_ = pair.get(False), pair.get(True)
            a, b = last(without), last(with_)
            for mode, value in ((False, a), (True, b)):
                if value is not None:
                    lasts[mode].append(value)
            cells = [ms(a), ms(b), ratio(a, b)]
            if with_:
                d = with_["scan_delays"]
                delays += d
                cells += ["%d / %d / %d" % (with_["scan_once"], with_["scan_twice"],
                                            with_["scan_never"]),
                          millis(statistics.median(d)) + " ms" if d else "—",
                          millis(max(d)) + " ms" if d else "—"]
            else:
                cells += ["—", "—", "—"]
            out.append("| %s | %d | %s |" % (shape, round_, " | ".join(cells)))
        if len(rounds) > 1:
            a = statistics.median(lasts[False]) if lasts[False] else None
            b = statistics.median(lasts[True]) if lasts[True] else None
            out.append("| %s | **median of %d** | %s | %s | %s | | %s | %s |" % (
                shape, len(rounds), ms(a), ms(b), ratio(a, b),
                millis(statistics.median(delays)) + " ms" if delays else "—",
                millis(max(delays)) + " ms" if delays else "—"))
    return "\n".join(out)


def each_installer_table(results):
    out = ["| shape | each installer: position in the burst → seconds until gone |",
           "|---|---|"]
    for r in done_shapes(results):
        cells = []
        for name in r["held"]:
            position = int(name[1:].split(".")[0])
            t = r["gone"].get(name)
            cells.append("%d → %s" % (position, seconds(t) if t is not None else
                                      "still there at %s" % seconds(r["waited"])))
        out.append("| %s | %s |" % (r["label"], ", ".join(cells)))
    return "\n".join(out)


def per_file_table(results):
    out = ["| shape | files handled | ms, first 20 (median) | median | p95 | max | "
           "last 20 (median) | files handled per second |",
           "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in done_shapes(results):
        d = r["per_file"]
        if not d:
            out.append("| %s | 0 | — | — | — | — | — | — |" % r["label"])
            continue
        rate = "%.1f" % (r["handled"] / (r["span"] / 1e9)) if r["span"] else "—"
        out.append("| %s | %d | %s | %s | %s | %s | %s | %s |" % (
            r["label"], len(d), millis(statistics.median(d[:20])), millis(statistics.median(d)),
            millis(percentile(d, 95)), millis(max(d)), millis(statistics.median(d[-20:])), rate))
    return "\n".join(out)


def tenths_table(results):
    out = ["| shape | " + " | ".join("%d–%d%%" % (10 * i, 10 * i + 10) for i in range(10))
           + " |", "|---|" + "---:|" * 10]
    for r in done_shapes(results):
        cells = []
        for i in range(10):
            lo, hi = i * r["files"] // 10, (i + 1) * r["files"] // 10
            tenth = [v for p, v in zip(r["positions"], r["per_position"]) if lo <= p < hi]
            cells.append(millis(statistics.median(tenth)) if tenth else "—")
        out.append("| %s | %s |" % (r["label"], " | ".join(cells)))
    return "\n".join(out)


def latency_table(results):
    out = ["| watcher | creation → line, p50 | p95 | p99 | max | reported |",
           "|---|---:|---:|---:|---:|---:|"]
    for name, r in results.items():
        if "failed" in r:
            out.append("| %s | **failed: %s** | | | | |" % (name, r["failed"].replace("|", "/")))
            continue
        d = r["delays"]
        cells = [millis(percentile(d, p)) + " ms" if d else "—" for p in (50, 95, 99)]
        cells.append(millis(max(d)) + " ms" if d else "—")
        note = "" if r["complete"] else " (cut at %s s)" % seconds(r["waited"])
        out.append("| %s | %s | %d / %d%s |" % (name, " | ".join(cells), len(d), r["n"], note))
    return "\n".join(out)


def notes(results):
    lines = []
    for r in done_shapes(results):
        if r["died"]:
            lines.append("- %s: tovrel ended during the burst (%s)." % (r["label"], r["died"]))
        if r.get("unreachable"):
            lines.append("- %s: tovrel printed %d `Tovrel cannot reach` lines."
                         % (r["label"], r["unreachable"]))
        if r["alert_errors"]:
            lines.append("- %s: tovrel printed %d `[Linux Alert Error]` lines."
                         % (r["label"], r["alert_errors"]))
        if r["overflowed"]:
            lines.append("- %s: the departure watch overflowed; some times are missing."
                         % r["label"])
        if r["still"]:
            lines.append("- %s: still in Downloads when tovrel was stopped: %s."
                         % (r["label"], ", ".join(r["still"])))
        if r["limits"]:
            lines.append("- %s: the fs.inotify limits were changed during the burst "
                         "(by something else on the machine): %s."
                         % (r["label"], "; ".join(r["limits"])))
    return "\n".join(lines)


def versions():
    """The first line each of the desktop's tools prints about itself."""
    out = []
    for argv in (["dunst", "-v"], ["notify-send", "--version"]):
        try:
            done = subprocess.run(argv, env={"PATH": PATH}, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        lines = [l.strip() for l in done.stdout.splitlines() if l.strip()]
        if lines:
            out.append(lines[0])
    return "; ".join(out)


def report(args, shapes, latency):
    print("# Installers held under a burst, real notify-send and dunst\n")
    print("`%s`, %d cores, kernel %s; %s. Times are CLOCK_MONOTONIC; bound %s s per wait.\n"
          % (args.tovrel, os.cpu_count(), os.uname().release, versions(),
             "%g" % args.limit))
    if shapes:
        print("Each installer: from just before its open to its leaving Downloads "
              "(IN_MOVED_FROM / IN_DELETE). Files handled: those with their `[ALERT]` "
              "line. Notifications dunst received: from the burst until tovrel was "
              "stopped, by notification id (one more than the files handled when tovrel "
              "was stopped in the middle of a notify-send that got through); then what "
              "`dunstctl count` says, its history keeping at most %d.\n" % HISTORY_LENGTH)
        print(hold_table(shapes))
        print()
        if args.clamd and done_shapes(shapes):
            print("Without and with clamd (%s), in the order run; the last installer out "
                  "is the max above. A scanner line is the one after a held file's alert "
                  "(`ClamAV ... in 'NAME'.`); its time runs from the file's creation.\n"
                  % (args.clamd_version or "clamd"))
            print(clamd_table(shapes))
            print()
        if done_shapes(shapes):
            print(each_installer_table(shapes))
            print()
            print("Handling one file: from its `Dectected New file:` line to its `[ALERT]` "
                  "line (for a `.txt` file, the spawn of notify-send and the wait for it), "
                  "in the order tovrel handled them:\n")
            print(per_file_table(shapes))
            print()
            print("The same, median per tenth of the burst (ms):\n")
            print(tenths_table(shapes))
            print()
        text = notes(shapes)
        if text:
            print(text + "\n")
    if latency:
        print("Creation → line: 200 files `latN.txt` created 10 ms apart, one watcher at "
              "a time, each on its own Downloads; tovrel with notify-send and a fresh "
              "dunst.\n")
        print(latency_table(latency))
        print()


def parse_shapes(args):
    if not args.shapes:
        pairs = [(args.files, args.installers)]
    else:
        pairs = []
        for item in args.shapes.split(","):
            files, _, installers = item.partition(":")
            try:
                pairs.append((int(files), int(installers)))
            except ValueError:
                raise SystemExit("a shape is FILES:INSTALLERS, not %r" % item)
    for files, installers in pairs:
        if not 0 < installers <= files:
            raise SystemExit("a shape needs 0 < installers <= files: %d:%d" % (files, installers))
    return pairs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tovrel", nargs="?", default="build/release/tovrel")
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--installers", type=int, default=10)
    parser.add_argument("--shapes", help="several FILES:INSTALLERS, comma separated")
    parser.add_argument("--limit", type=float, default=300,
                        help="bound in seconds on each wait (default 300)")
    parser.add_argument("--skip-latency", action="store_true")
    parser.add_argument("--clamd", action="store_true",
                        help="run each shape without and with a clamd of the bench's own")
    parser.add_argument("--rounds", type=int, default=1,
                        help="how many times each shape is run (each mode, with --clamd)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the scratch folder with every line each watcher printed")
    args = parser.parse_args()
    args.tovrel = os.path.abspath(args.tovrel)
    if not os.access(args.tovrel, os.X_OK):
        raise SystemExit("no tovrel at %s" % args.tovrel)
    shapes = parse_shapes(args)
    scratch = tempfile.mkdtemp(prefix="hold-burst-")
    desktop = Desktop(scratch)
    results, latency, clamd = [], None, None
    args.clamd_version = None
    try:
        writer = writer_if_cc(scratch)
        if args.clamd:
            clamd = Clamd(os.path.join(scratch, "clamd"))
            try:
                took = clamd.start(args.limit)
            except RuntimeError as e:
                raise BenchError(str(e))
            args.clamd_version = clamd.version()
            log("clamd (%s) took connections after %.2f s" % (args.clamd_version, took))
        desktop.start()
        bench = Bench(args, scratch, desktop, writer, clamd)
        for round_ in range(1, args.rounds + 1):
            for files, installers in shapes:
                # Alternating which comes first, so that neither always
                # follows the other's leftovers.
                modes = [False] if not args.clamd else (
                    [False, True] if round_ % 2 else [True, False])
                for with_clamd in modes:
                    try:
                        r = bench.shape(files, installers, with_clamd)
                    except BenchError as e:
                        log("shape %d:%d failed: %s" % (files, installers, e))
                        r = {"label": "%d:%d%s" % (files, installers,
                                                   ", with clamd" if with_clamd else ""),
                             "failed": str(e)}
                    r["round"] = round_
                    results.append(r)
        if not args.skip_latency:
            latency = bench.latency()
    except BenchError as e:
        raise SystemExit(str(e))
    finally:
        desktop.stop()
        if clamd is not None:
            clamd.stop()
        if args.keep:
            log("kept %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    report(args, results, latency)


if __name__ == "__main__":
    main()
