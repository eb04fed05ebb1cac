#!/usr/bin/env python3
"""How often a folder moved into a folder made a moment before is told as
new files instead of a move.

    python3 bench/move_race.py [--moves 300] [--runs 3] [--spreads 50,150,1000] [path/to/tovrel]

For each spread S (microseconds) and each run: a fresh home whose Downloads
holds MOVES folders old<i>, each with one file; tovrel started on it, with a
notify-send of its own that returns at once; once it has said it watches,
for each i: mkdir Downloads/new<i>, a busy wait of a random 0..S us, then
rename old<i> into new<i>/, and 2 ms before the next. The moves say nothing;
a "Dectected New file" line for new<i>/old<i>/f.txt is a move told wrongly.
A last file, end.txt, marks the end of what tovrel says of the moves.

The spread moves the rename across the moments the reader takes the news
of the new folder, watches it and lists it. Python 3 standard library only.
"""
import argparse
import os
import random
import select
import shutil
import subprocess
import sys
import tempfile
import time

# benchlib sits beside this script: found there even when Python leaves the
# script's folder off sys.path (-P, PYTHONSAFEPATH).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import DETECTED_PREFIX as DETECTED, private_bin, stop_process, touch

WATCHING = "Tovrel starting watch on: "


def one_run(tovrel, scratch, bin_dir, moves, spread_us, seed):
    home = os.path.join(scratch, "home")
    shutil.rmtree(home, ignore_errors=True)
    downloads = os.path.join(home, "Downloads")
    for i in range(moves):
        os.makedirs(f"{downloads}/old{i}")
        touch(f"{downloads}/old{i}/f.txt")
    env = dict(os.environ, HOME=home, PATH=bin_dir + ":/usr/bin:/bin",
               TOVREL_CLAMD_CONF="/nonexistent/clamd.conf")
    proc = subprocess.Popen([tovrel], env=env, stdout=subprocess.PIPE, text=True)
    try:
        for line in proc.stdout:
            if line.startswith(WATCHING):
                break
        # A file made while the start-up walk runs may count as there
        # before: one more every 100 ms until one is told.
        told = False
        for k in range(600):
            touch(f"{downloads}/start{k}.txt")
            while select.select([proc.stdout], [], [], 0.1)[0]:
                line = proc.stdout.readline()
                if not line:
                    raise SystemExit("tovrel ended before it told a file")
                if line.startswith(DETECTED) and "/start" in line:
                    told = True
                    break
            if told:
                break
        rng = random.Random(seed)
        for i in range(moves):
            os.mkdir(f"{downloads}/new{i}")
            until = time.perf_counter() + rng.random() * spread_us * 1e-6
            while time.perf_counter() < until:
                pass
            os.rename(f"{downloads}/old{i}", f"{downloads}/new{i}/old{i}")
            time.sleep(0.002)
        touch(f"{downloads}/end.txt")
        wrong = 0
        for line in proc.stdout:
            if not line.startswith(DETECTED):
                continue
            if line.rstrip().endswith("/end.txt"):
                break
            if "/old" in line:
                wrong += 1
        return wrong
    finally:
        stop_process(proc)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tovrel", nargs="?", default="build/release/tovrel")
    parser.add_argument("--moves", type=int, default=300)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--spreads", default="50,150,1000")
    args = parser.parse_args()
    tovrel = os.path.abspath(args.tovrel)
    scratch = tempfile.mkdtemp(prefix="tovrel-move-race-")
    try:
        bin_dir = private_bin(scratch)
        print("| spread (us) | moves | told as new files |")
        print("|---|---|---|")
        for spread in (int(s) for s in args.spreads.split(",")):
            wrong = 0
            for run in range(args.runs):
                wrong += one_run(tovrel, scratch, bin_dir, args.moves, spread, seed=run)
                print(f"spread {spread} us, run {run + 1}: {wrong} so far", file=sys.stderr)
            print(f"| {spread} | {args.moves * args.runs} | {wrong} |")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
