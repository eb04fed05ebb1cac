#!/usr/bin/env python3
"""How soon a held file's scanner line comes once its writer closes it, with
a clamd of the bench's own beside tovrel.

    python3 bench/scan_latency.py [--files 300] [--gap-ms 5] [--found-every 10] [path/to/tovrel]

The bench starts /usr/sbin/clamd in the foreground on a socket in a scratch
folder, with a database of one signature: the MD5 and size of a sample file
(Bench.Sample). In a fresh home whose Downloads is watched and whose
notify-send is true(1), tovrel runs with TOVREL_CLAMD_CONF naming that
clamd's clamd.conf. Once a probe installer has its scanner line (so the
connection and clamd's version are taken before the files measured), a C
writer writes `setup-N.sh`, `--gap-ms` apart: each opened, written and
closed, the monotonic clock taken just after the close. Every
`--found-every`-th is a copy of the sample, which clamd finds; the others
differ from it and from each other. Every line tovrel prints is timestamped
by a reader thread as it arrives:

- close -> scanner line: to "ClamAV found 'X' in 'setup-N.sh'." or
  "ClamAV V found nothing it knows in 'setup-N.sh'." (or "did not scan",
  "could not scan"), the line after the held file's alert; p50 / p95 / p99
  (nearest rank) and max, and the median of the first, middle and last 50
  written (a rise is a queue: files written faster than they are scanned);
- how many held files got exactly one scanner line, two or more, none;
- wrong verdicts: a copy of the sample said clean, or another file found.

Once every file has its line (or --limit seconds after the first), it waits
half a second more for a second line, bounded, then stops tovrel.

Python 3 standard library and `cc`. Markdown to standard output, progress to
standard error. Absolute figures move with the load on the machine.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (CLAMD_CONF_VARIABLE, DETECTED_PREFIX, Clamd, TimedLines, compile_writer,
                      now, percentiles, private_bin, stop_process)

# The same forms hold_burst.py reads: found, clean, not scanned.
FOUND = re.compile(r"^ClamAV found '(.*)' in '(.*)'\.$")
CLEAN = re.compile(r"^ClamAV \S+ found nothing it knows in '(.*)'\.$")
NOT_SCANNED = re.compile(r"^ClamAV (?:did not|could not) scan '(.*?)': ")
UNREACHABLE_PREFIX = "Tovrel cannot reach "

# writer DIR GAP_NS SAMPLE < lines of "NAME FOUND": FOUND 1 writes a copy of
# SAMPLE, 0 a short script of its own. Times are printed only at the end, so
# that printing never paces the writes.
WRITER_C = r"""
int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: writer DIR GAP_NS SAMPLE < names\n");
    return 2;
  }
  long long gap = atoll(argv[2]);
  static char sample[65536];
  FILE *s = fopen(argv[3], "rb");
  if (!s) {
    perror(argv[3]);
    return 1;
  }
  size_t sample_size = fread(sample, 1, sizeof sample, s);
  fclose(s);
  char **names;
  size_t count = read_lines(&names);
  int *found = calloc(count ? count : 1, sizeof *found);
  if (!found) return 1;
  for (size_t n = 0; n < count; ++n) {
    char *space = strrchr(names[n], ' ');
    if (space) {
      *space = '\0';
      found[n] = atoi(space + 1);
    }
  }
  long long *closed = calloc(count ? count : 1, sizeof *closed);
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!closed || dir < 0) {
    perror(argv[1]);
    return 1;
  }
  long long start = now_ns();
  for (size_t n = 0; n < count; ++n) {
    wait_until_due(start, n, gap);
    char own[256];
    const char *bytes = sample;
    size_t length = sample_size;
    if (!found[n]) {
      length = (size_t)snprintf(own, sizeof own, "#!/bin/sh\necho 'bench file %zu'\n", n);
      bytes = own;
    }
    int fd = openat(dir, names[n], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes, length) != (ssize_t)length || close(fd) != 0) {
      perror(names[n]);
      return 1;
    }
    closed[n] = now_ns();
  }
  for (size_t n = 0; n < count; ++n) printf("%s %lld\n", names[n], closed[n]);
  return 0;
}
"""


def log(message):
    print(message, file=sys.stderr, flush=True)


class Watcher(TimedLines):
    def __init__(self, argv, env, home, errors_path, cond):
        self.detected = {}    # path -> time
        self.scanned = {}     # name -> [(time, "found" | "clean" | "not scanned", finding)]
        self.unreachable = 0
        super().__init__(argv, env, home, errors_path, cond)

    def on_line(self, t, line):
        if line.startswith(DETECTED_PREFIX):
            self.detected.setdefault(line[len(DETECTED_PREFIX):], t)
        elif line.startswith("ClamAV "):
            said = FOUND.match(line)
            if said:
                self.scanned.setdefault(said.group(2), []).append((t, "found", said.group(1)))
                return
            said = CLEAN.match(line)
            if said:
                self.scanned.setdefault(said.group(1), []).append((t, "clean", None))
                return
            said = NOT_SCANNED.match(line)
            if said:
                self.scanned.setdefault(said.group(1), []).append((t, "not scanned", line))
        elif line.startswith(UNREACHABLE_PREFIX):
            self.unreachable += 1


def run(args, clamd, writer, scratch):
    cond = threading.Condition()
    home = os.path.join(scratch, "home")
    downloads = os.path.join(home, "Downloads")
    os.makedirs(downloads)
    env = {"HOME": home, "PATH": private_bin(scratch), CLAMD_CONF_VARIABLE: clamd.conf}
    watcher = Watcher([args.tovrel], env, home, os.path.join(scratch, "tovrel.err"), cond)
    try:
        # A probe written before the watch is up is there at start, not new:
        # a fresh one every 100 ms until one has its scanner line.
        deadline = time.monotonic() + args.limit
        probes = []
        while True:
            probe = "probe-%d.sh" % len(probes)
            with open(os.path.join(downloads, probe), "w") as f:
                f.write("#!/bin/sh\necho probe\n")
            probes.append(probe)
            with cond:
                if cond.wait_for(lambda: watcher.ended
                                 or any(p in watcher.scanned for p in probes), 0.1):
                    break
            if time.monotonic() > deadline:
                raise SystemExit("no scanner line for a probe within %g s" % args.limit)
        if watcher.ended:
            raise SystemExit("tovrel ended at start: %s" % watcher.stderr_lines()[-1:])
        names = ["setup-%d.sh" % i for i in range(args.files)]
        found = {n: args.found_every > 0 and i % args.found_every == args.found_every - 1
                 for i, n in enumerate(names)}
        log("writing %d files %d ms apart, %d of them the sample"
            % (len(names), args.gap_ms, sum(found.values())))
        try:
            done = subprocess.run(
                [writer, downloads, str(args.gap_ms * 10**6), clamd.sample],
                input="".join("%s %d\n" % (n, found[n]) for n in names),
                stdout=subprocess.PIPE, text=True, check=True, timeout=args.limit)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
            raise SystemExit("the writer failed: %s" % e)
        closed = {}
        for line in done.stdout.splitlines():
            name, _, t = line.rpartition(" ")
            closed[name] = int(t)
        first = min(closed.values())
        with cond:
            complete = cond.wait_for(
                lambda: watcher.ended or (len(watcher.scanned) >= len(names)
                                          and all(n in watcher.scanned for n in names)),
                max(0, (first - now()) / 1e9 + args.limit))
            # A second line for a file would come about as soon as the first.
            cond.wait_for(lambda: watcher.ended
                          or any(len(watcher.scanned.get(n, ())) > 1 for n in names), 0.5)
            scanned = {n: list(watcher.scanned.get(n, ())) for n in names}
            unreachable = watcher.unreachable
            ended = watcher.ended
        waited = (now() - first) / 1e9
    finally:
        code = stop_process(watcher.proc, sig=2)
        if args.keep:
            with cond:
                lines = list(watcher.lines)
            with open(os.path.join(scratch, "tovrel.out"), "w", errors="surrogateescape") as f:
                for t, line in lines:
                    f.write("%12.3f %s\n" % ((t - watcher.spawned) / 1e6, line))
    delays = {"found": [], "clean": []}
    in_order = []  # close -> line in the order written: a queue shows as a rise
    wrong, not_scanned = [], []
    for n in names:
        if not scanned[n]:
            continue
        t, kind, finding = scanned[n][0]
        if kind == "not scanned":
            not_scanned.append(finding)
            continue
        want = "found" if found[n] else "clean"
        if kind != want or (kind == "found" and not finding.startswith(Clamd.SIGNATURE)):
            wrong.append("%s: %s %s" % (n, kind, finding or ""))
        delays[want].append(t - closed[n])
        in_order.append(t - closed[n])
    return {
        "files": len(names), "found": sum(found.values()), "delays": delays,
        "in_order": in_order,
        "once": sum(1 for n in names if len(scanned[n]) == 1),
        "twice": sum(1 for n in names if len(scanned[n]) > 1),
        "never": sum(1 for n in names if not scanned[n]),
        "wrong": wrong, "not_scanned": not_scanned, "unreachable": unreachable,
        "complete": complete, "waited": waited,
        "ended": "exit %s" % code if ended else None,
    }


def figures(values):
    if not values:
        return ["—"] * 4
    return ["%.2f" % (v / 1e6) for v in percentiles(values)] + ["%.2f" % (max(values) / 1e6)]


def report(args, result, version):
    print("# Close → scanner line, held files, with clamd\n")
    print("`%s`, %s, %d cores, kernel %s. %d files `setup-N.sh` %d ms apart, every %s a copy "
          "of the sample. Times are CLOCK_MONOTONIC, from just after the close.\n"
          % (args.tovrel, version or "clamd", os.cpu_count(), os.uname().release,
             result["files"], args.gap_ms,
             "%dth" % args.found_every if args.found_every > 0 else "none"))
    print("| files | close → scanner line, p50 | p95 | p99 | max (ms) |")
    print("|---|---:|---:|---:|---:|")
    everything = result["delays"]["found"] + result["delays"]["clean"]
    for label, values in (("all (%d)" % len(everything), everything),
                          ("found (%d)" % len(result["delays"]["found"]),
                           result["delays"]["found"]),
                          ("clean (%d)" % len(result["delays"]["clean"]),
                           result["delays"]["clean"])):
        print("| %s | %s |" % (label, " | ".join(figures(values))))
    print()
    o = result["in_order"]
    if len(o) >= 100:
        print("| close → scanner line, median of the first 50 written | the middle 50 "
              "| the last 50 (ms) |")
        print("|---:|---:|---:|")
        middle = len(o) // 2 - 25
        print("| %.2f | %.2f | %.2f |" % tuple(
            statistics.median(x) / 1e6 for x in (o[:50], o[middle:middle + 50], o[-50:])))
        print()
    print("| held files | one scanner line | two or more | none | wrong verdicts | "
          "not scanned | `cannot reach` lines |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    print("| %d | %d | %d | %d | %d | %d | %d |" % (
        result["files"], result["once"], result["twice"], result["never"],
        len(result["wrong"]), len(result["not_scanned"]), result["unreachable"]))
    notes = []
    if not result["complete"]:
        notes.append("cut at %.1f s before every file had its line" % result["waited"])
    if result["ended"]:
        notes.append("tovrel ended during the run (%s)" % result["ended"])
    notes += ["wrong: " + w for w in result["wrong"][:5]]
    notes += ["not scanned: " + w for w in result["not_scanned"][:5]]
    if notes:
        print()
        for n in notes:
            print("- " + n)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("tovrel", nargs="?", default="build/release/tovrel")
    parser.add_argument("--files", type=int, default=300)
    parser.add_argument("--gap-ms", type=int, default=5)
    parser.add_argument("--found-every", type=int, default=10,
                        help="every Nth file is a copy of the sample (0: none)")
    parser.add_argument("--limit", type=float, default=120, help="bound on each wait (s)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the scratch folder: tovrel's lines, clamd's log")
    args = parser.parse_args()
    args.tovrel = os.path.abspath(args.tovrel)
    if not os.access(args.tovrel, os.X_OK):
        raise SystemExit("no tovrel at %s" % args.tovrel)
    scratch = tempfile.mkdtemp(prefix="tovrel-scan-")
    clamd = Clamd(os.path.join(scratch, "clamd"))
    try:
        writer = compile_writer(scratch, WRITER_C)
        try:
            took = clamd.start(args.limit)
        except RuntimeError as e:
            raise SystemExit(str(e))
        version = clamd.version()
        log("clamd (%s) took connections after %.2f s" % (version, took))
        result = run(args, clamd, writer, scratch)
        if not clamd.alive():
            log("clamd ended during the run; see %s" % clamd.log)
    finally:
        clamd.stop()
        if args.keep:
            log("kept %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    report(args, result, version)


if __name__ == "__main__":
    main()
