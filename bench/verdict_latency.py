#!/usr/bin/env python3
"""How soon a file with a harmless name gets its verdict once its writer
closes it: verified for a text, held for a program.

    python3 bench/verdict_latency.py [--files 200] [--gap-ms 10] [path/to/tovrel ...]

For each build given (default build/release/tovrel), in a fresh home whose
Downloads is watched and whose notify-send is true(1): files are written one
at a time, `--gap-ms` apart, each opened, given 4 KiB and closed, the
monotonic clock taken just before the open and just after the close. Half
are texts (`tN.txt`), half a copy of a real ELF program (`pN`, the compiler's,
under a name that says nothing), alternating. Every line the build prints is
timestamped by a reader thread as it arrives:

- creation -> "Dectected New file: PATH": as before, at once;
- close -> "[ALERT] 'tN.txt' has been verified." for a text;
- close -> "Tovrel held 'pN': it is ..." for a program.

A build that judges by name alone verifies both at creation, before the
close: its close -> verdict figures are then negative, and its programs are
verified, not held (counted in the table).

Python 3 standard library and `cc`. Markdown to standard output, progress to
standard error. Compare builds within one run; absolute figures move with
the load on the machine.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import DETECTED_PREFIX, TimedLines, now, percentiles, private_bin, stop_process


def log(message):
    print(message, file=sys.stderr, flush=True)


class Watcher(TimedLines):
    def __init__(self, argv, env, home, errors_path, cond):
        self.detected = {}  # path -> time
        self.verdicts = {}  # name -> (time, "verified" | "held")
        super().__init__(argv, env, home, errors_path, cond)

    def on_line(self, t, line):
        if line.startswith(DETECTED_PREFIX):
            self.detected.setdefault(line[len(DETECTED_PREFIX):], t)
        elif line.startswith("[ALERT] '") and line.endswith("' has been verified."):
            self.verdicts.setdefault(line[len("[ALERT] '"):-len("' has been verified.")],
                                     (t, "verified"))
        elif line.startswith("Tovrel held '") and "': it is " in line:
            name = line[len("Tovrel held '"):line.index("': it is ")]
            self.verdicts.setdefault(name, (t, "held"))


def program_bytes(scratch):
    source = os.path.join(scratch, "main.c")
    binary = os.path.join(scratch, "main")
    with open(source, "w") as f:
        f.write("int main(void) { return 0; }\n")
    subprocess.run(["cc", "-O2", "-o", binary, source], check=True)
    with open(binary, "rb") as f:
        return f.read()[:4096]


def run(build, files, gap, program, scratch, index):
    cond = threading.Condition()
    home = os.path.join(scratch, "home-%d" % index)
    downloads = os.path.join(home, "Downloads")
    os.makedirs(downloads)
    env = {"HOME": home, "PATH": private_bin(os.path.join(scratch, "bin-%d" % index)),
           "TOVREL_CLAMD_CONF": "/nonexistent/clamd.conf"}
    watcher = Watcher([build], env, home, os.path.join(scratch, "err-%d" % index), cond)
    try:
        # Ready once a probe has its verdict: the watch and the lanes are up.
        # (A probe written before the watch is there at start, and not new:
        # a fresh one every 20 ms until one is seen.)
        deadline = time.monotonic() + 30
        probes = []
        while True:
            probe = "probe-%d.txt" % len(probes)
            with open(os.path.join(downloads, probe), "w") as f:
                f.write("probe")
            probes.append(probe)
            with cond:
                if cond.wait_for(lambda: any(p in watcher.verdicts for p in probes), 0.02):
                    break
            if time.monotonic() > deadline:
                raise SystemExit("%s: no verdict for a probe" % build)
        text = b"harmless text\n" * (4096 // 14)
        written = {}  # name -> (created, closed, kind)
        for i in range(files):
            kind = "program" if i % 2 else "text"
            name = ("p%d" % i) if kind == "program" else ("t%d.txt" % i)
            path = os.path.join(downloads, name)
            created = now()
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.write(fd, program if kind == "program" else text)
            os.close(fd)
            written[name] = (created, now(), kind)
            time.sleep(gap / 1000)
        with cond:
            cond.wait_for(lambda: all(n in watcher.verdicts for n in written), 60)
        rows = {"text": [], "program": []}
        detected, wrong = [], 0
        for name, (created, closed, kind) in written.items():
            path = os.path.join(downloads, name)
            if path in watcher.detected:
                detected.append((watcher.detected[path] - created) / 1e6)
            verdict = watcher.verdicts.get(name)
            if verdict is None:
                continue
            at, said = verdict
            if said != ("held" if kind == "program" else "verified"):
                wrong += 1
            rows[kind].append((at - closed) / 1e6)
        return rows, detected, wrong, len(written)
    finally:
        stop_process(watcher.proc, sig=2)


def figures(values):
    if not values:
        return "–", "–", "–", "–"
    p50, p95, p99 = percentiles(values)
    return "%.2f" % p50, "%.2f" % p95, "%.2f" % p99, "%.2f" % max(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="*", default=["build/release/tovrel"])
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--gap-ms", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="tovrel-verdict-")
    try:
        program = program_bytes(scratch)
        results = {build: ({"text": [], "program": []}, [], 0, 0) for build in args.builds}
        index = 0
        # Alternating, so that a busier moment of the machine falls on each.
        for round_ in range(args.rounds):
            for build in args.builds:
                log("round %d: %s" % (round_ + 1, build))
                rows, detected, wrong, count = run(os.path.abspath(build), args.files,
                                                   args.gap_ms, program, scratch, index)
                index += 1
                kept = results[build]
                for kind in rows:
                    kept[0][kind].extend(rows[kind])
                kept[1].extend(detected)
                results[build] = (kept[0], kept[1], kept[2] + wrong, kept[3] + count)
        print("| build | files | creation → line, p50 ms | kind | close → verdict p50 | p95 | "
              "p99 | max (ms) | wrong verdicts |")
        print("|---|---:|---:|---|---:|---:|---:|---:|---:|")
        for build, (rows, detected, wrong, count) in results.items():
            line_p50 = figures(detected)[0]
            for kind in ("text", "program"):
                p50, p95, p99, top = figures(rows[kind])
                print("| %s | %d | %s | %s | %s | %s | %s | %s | %s |" %
                      (build, count, line_p50, kind, p50, p95, p99, top,
                       wrong if kind == "program" else ""))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
