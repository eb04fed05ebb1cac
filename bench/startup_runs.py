#!/usr/bin/env python3
"""Start-up of several tovrel builds on one tree, in alternating runs.

Usage: python3 bench/startup_runs.py [--runs N] [--folders N] tovrel [tovrel...]

Makes a Downloads of N empty folders (default 50,000, 100 to a folder) in a
home of its own, then starts each build in turn, N runs each, alternating,
so that a slow minute of the machine costs every build alike. A run's
figure is the time from the spawn to the first report of a probe file,
written every 5 ms from the spawn on. Prints each build's median and its
runs in ms.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import threading
import time


def one_run(binary, home, downloads, limit=60.0):
    for name in os.listdir(downloads):
        if name.startswith("probe"):
            os.unlink(os.path.join(downloads, name))
    started = time.monotonic()
    watcher = subprocess.Popen([binary], env={"HOME": home, "PATH": "/nonexistent",
                                              "TOVREL_CLAMD_CONF": "/nonexistent/clamd.conf"},
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    seen = threading.Event()

    def read():
        for line in watcher.stdout:
            if "probe" in line:
                seen.set()

    threading.Thread(target=read, daemon=True).start()
    probes = 0
    while not seen.wait(0.005) and time.monotonic() - started < limit:
        open(os.path.join(downloads, "probe%d.txt" % probes), "w").close()
        probes += 1
    took = (time.monotonic() - started) * 1000 if seen.is_set() else None
    watcher.terminate()
    watcher.wait()
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--folders", type=int, default=50000)
    parser.add_argument("tovrel", nargs="+")
    args = parser.parse_args()
    home = tempfile.mkdtemp()
    try:
        downloads = os.path.join(home, "Downloads")
        for i in range(args.folders):
            os.makedirs(os.path.join(downloads, "d%d" % (i // 100), "e%d" % (i % 100)))
        runs = {binary: [] for binary in args.tovrel}
        for _ in range(args.runs):
            for binary in args.tovrel:
                runs[binary].append(one_run(binary, home, downloads))
        for binary, took in runs.items():
            done = [t for t in took if t is not None]
            median = "%.0f ms" % statistics.median(done) if done else "never ready"
            print("%s: median %s; runs %s" % (
                binary, median, ", ".join("-" if t is None else "%.0f" % t for t in took)))
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
