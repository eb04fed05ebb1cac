#!/usr/bin/env python3
"""How long the record of a large held file takes, against `openssl dgst
-sha256` on the same file, in one run.

    python3 bench/record_hash.py [--mib 1024] [--rounds 3] [path/to/tovrel ...]

For each build given (default build/release/tovrel), in a fresh home whose
Downloads is watched, whose notify-send is true(1) and without a malware
scanner: a file of `--mib` MiB (random bytes) is made once beside the homes,
on the same file system, and renamed into Downloads as `big.sh`, which the
guard holds at once by its name (a rename into the quarantine). The record's
line for it comes once its SHA-256 is made:

- rename -> line: from just before the rename into Downloads until the
  record (`holds` in the state folder) has the file's line, polled every
  2 ms;
- openssl: `openssl dgst -sha256` on the held file just after, its wall
  time from spawn to exit.

Both read the file from the page cache (it was written a moment before).
The digests are compared. The guard's resident memory (VmRSS, and its peak
VmHWM, from /proc) is read once it is ready and again once the line is
written, with whether libcrypto is mapped then: a guard that has held
nothing should map none of it. The file goes back for the next build, and the
builds alternate over the rounds, so that a busier moment of the machine
falls on each. Python 3 standard library and `openssl`. Markdown to standard
output, progress to standard error.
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
from benchlib import DETECTED_PREFIX, TimedLines, private_bin, stop_process

NAME = "big.sh"


def log(message):
    print(message, file=sys.stderr, flush=True)


class Guard(TimedLines):
    def __init__(self, argv, env, home, errors_path, cond):
        self.detected = set()
        super().__init__(argv, env, home, errors_path, cond)

    def on_line(self, t, line):
        if line.startswith(DETECTED_PREFIX):
            self.detected.add(line[len(DETECTED_PREFIX):])


def make_file(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for i in range(mib):
            # Each MiB its own: no two blocks alike.
            f.write(i.to_bytes(8, "little") + block[8:])
    os.sync()


def record_line(record):
    try:
        with open(record, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return None
    for line in text.splitlines():
        # held, time, name, path, size, SHA-256, ...
        fields = line.split("\t")
        if len(fields) > 5 and fields[0] == "held" and fields[2] == NAME:
            return fields
    return None


def memory(pid):
    """VmRSS and VmHWM in KiB, and whether libcrypto is mapped."""
    sizes = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                sizes[key] = int(value.split()[0])
    with open("/proc/%d/maps" % pid) as f:
        crypto = any("libcrypto" in line for line in f)
    return sizes["VmRSS"], sizes["VmHWM"], crypto


def wait_ready(guard, downloads, cond):
    """Ready once a probe file is reported: the watch is up."""
    deadline = time.monotonic() + 30
    for i in range(10 ** 6):
        probe = os.path.join(downloads, "probe-%d.txt" % i)
        with open(probe, "w") as f:
            f.write("probe")
        with cond:
            if cond.wait_for(lambda: probe in guard.detected, 0.05):
                return
        if time.monotonic() > deadline or guard.ended:
            raise SystemExit("the guard did not start: %s" % guard.stderr_lines())


def run(build, big, scratch, index):
    cond = threading.Condition()
    home = os.path.join(scratch, "home-%d" % index)
    downloads = os.path.join(home, "Downloads")
    os.makedirs(downloads)
    record = os.path.join(home, ".local/state/tovrel/holds")
    held = os.path.join(home, ".tovrelquarantine", NAME)
    env = {"HOME": home, "PATH": private_bin(os.path.join(scratch, "bin-%d" % index)),
           "TOVREL_CLAMD_CONF": "/nonexistent/clamd.conf"}
    guard = Guard([build], env, home, os.path.join(scratch, "err-%d" % index), cond)
    try:
        wait_ready(guard, downloads, cond)
        ready = memory(guard.proc.pid)
        start = time.monotonic()
        os.rename(big, os.path.join(downloads, NAME))
        fields = None
        while fields is None:
            if time.monotonic() - start > 600 or guard.ended:
                raise SystemExit("%s: no record line for %s" % (build, NAME))
            time.sleep(0.002)
            fields = record_line(record)
        recorded = time.monotonic() - start
        after = memory(guard.proc.pid)
        spawned = time.monotonic()
        out = subprocess.run(["openssl", "dgst", "-sha256", "-r", held], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        openssl = time.monotonic() - spawned
        same = out.split()[0] == fields[5]
    finally:
        stop_process(guard.proc, sig=2)
    os.rename(held, big)
    shutil.rmtree(home, ignore_errors=True)
    return recorded, openssl, same, ready, after


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="*", default=["build/release/tovrel"])
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scratch", default=None,
                        help="a folder for the homes and the file (default: the system's temporary folder)")
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="tovrel-record-hash-", dir=args.scratch)
    try:
        big = os.path.join(scratch, NAME)
        log("making %d MiB in %s" % (args.mib, scratch))
        make_file(big, args.mib)
        results = {build: [] for build in args.builds}
        index = 0
        for round_ in range(args.rounds):
            for build in args.builds:
                recorded, openssl, same, ready, after = run(os.path.abspath(build), big,
                                                             scratch, index)
                index += 1
                log("round %d: %s: record %.2f s, openssl %.2f s%s" %
                    (round_ + 1, build, recorded, openssl, "" if same else ", DIGESTS DIFFER"))
                results[build].append((recorded, openssl, same, ready, after))
        mib = args.mib
        print("| build | MiB | rename → record line, median s | MB/s | openssl dgst -sha256, "
              "median s | MB/s | ratio | digests alike |")
        print("|---|---:|---:|---:|---:|---:|---:|---|")
        for build, rows in results.items():
            recorded = sorted(r[0] for r in rows)[len(rows) // 2]
            openssl = sorted(r[1] for r in rows)[len(rows) // 2]
            size_mb = mib * (1 << 20) / 1e6
            print("| %s | %d | %.2f | %.0f | %.2f | %.0f | %.2f | %s |" %
                  (build, mib, recorded, size_mb / recorded, openssl, size_mb / openssl,
                   recorded / openssl, "yes" if all(r[2] for r in rows) else "NO"))
        print()
        print("| build | VmRSS / VmHWM once ready, median MiB | libcrypto mapped | "
              "VmRSS / VmHWM once the line is written, median MiB | libcrypto mapped |")
        print("|---|---:|---|---:|---|")

        def sizes(rows, at):
            rss = sorted(r[at][0] for r in rows)[len(rows) // 2] / 1024
            hwm = sorted(r[at][1] for r in rows)[len(rows) // 2] / 1024
            mapped = sorted(set("yes" if r[at][2] else "no" for r in rows))
            return "%.1f / %.1f" % (rss, hwm), ", ".join(mapped)

        for build, rows in results.items():
            print("| %s | %s | %s | %s | %s |" % ((build,) + sizes(rows, 3) + sizes(rows, 4)))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
