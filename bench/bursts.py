#!/usr/bin/env python3
"""Completeness of tovrel's watch on burst shapes where inotify watchers
usually fail. Runs the built binary in a fresh temporary home with a no-op
notify-send, performs each workload, and counts the "Dectected New file: "
lines per file that exists in truth.

    python3 bench/bursts.py [path/to/tovrel]
"""
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

PREFIX = "Dectected New file: "


class Tovrel:
    def __init__(self, binary, home):
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir)
        tool = os.path.join(bin_dir, "notify-send")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(tool, 0o755)
        self.downloads = os.path.join(home, "Downloads")
        os.makedirs(self.downloads)
        env = {"HOME": home, "PATH": bin_dir}
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()
        self.wait_ready()

    def _pump(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "surrogateescape").rstrip("\n")
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def reported(self):
        with self.cond:
            return [l[len(PREFIX):] for l in self.lines if l.startswith(PREFIX)]

    def wait_for(self, path, limit=60.0):
        deadline = time.monotonic() + limit
        with self.cond:
            while PREFIX + path not in self.lines:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
        return True

    def wait_ready(self):
        probe = os.path.join(self.downloads, "probe.txt")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(probe, "w"):
                pass
            if self.wait_for(probe, 0.05):
                os.unlink(probe)
                return
            os.unlink(probe)
        raise SystemExit("tovrel did not start")

    def settle(self, tag):
        marker = os.path.join(self.downloads, "zz-marker-%s.txt" % tag)
        with open(marker, "w"):
            pass
        if not self.wait_for(marker):
            raise SystemExit("no report of the marker")

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(10)


def files_below(root):
    out = set()
    for folder, _, names in os.walk(root):
        for name in names:
            out.add(os.path.join(folder, name))
    return out


def make_tree(where, folders, files):
    for d in range(folders):
        folder = os.path.join(where, "f%d" % d, "inner")
        os.makedirs(folder)
        for n in range(files):
            with open(os.path.join(folder, "file%d.txt" % n), "w") as f:
                f.write("x")


def workloads(scratch):
    src = os.path.join(scratch, "src")
    make_tree(src, 500, 10)
    archive = os.path.join(scratch, "tree.tar")
    with tarfile.open(archive, "w") as tar:
        tar.add(src, arcname="tree")

    def nested(depth):
        def run(d):
            script = []
            expected = set()
            for i in range(200):
                folder = "n%d-%d" % (depth, i) + "".join("/l%d" % l for l in range(1, depth))
                script.append("mkdir -p %s && echo x > %s/x.sh" % (folder, folder))
                expected.add(os.path.join(d, folder, "x.sh"))
            subprocess.run(["sh", "-c", "cd '%s' && %s" % (d, "\n".join(script))], check=True)
            return expected
        return run

    def untar(d):
        subprocess.run(["tar", "-xf", archive, "-C", d], check=True)
        return files_below(d)

    def copy(d):
        subprocess.run(["cp", "-r", src, os.path.join(d, "copied")], check=True)
        return files_below(d)

    def move_in(d):
        moved = os.path.join(scratch, "to-move")
        if os.path.exists(moved):
            shutil.rmtree(moved)
        shutil.copytree(src, moved)
        os.rename(moved, os.path.join(d, "moved"))
        for n in range(500):
            with open(os.path.join(d, "moved", "f%d" % n, "inner", "later.txt"), "w"):
                pass
        return files_below(d)

    def renames(d):
        os.makedirs(os.path.join(d, "sub"))
        expected = set()
        for i in range(200):
            folder = d if i % 2 == 0 else os.path.join(d, "sub")
            part = os.path.join(folder, "r%d.part" % i)
            with open(part, "w") as f:
                f.write("x")
            os.rename(part, os.path.join(folder, "r%d.run" % i))
            # The entry counts once, under the name it ends with: a report
            # of its .part name still queued takes the new one.
            expected.add(os.path.join(folder, "r%d.run" % i))
        return expected

    return [("mkdir + file, depth 1", nested(1)), ("mkdir + file, depth 3", nested(3)),
            ("mkdir + file, depth 5", nested(5)), ("tar -x, 500 folders x 10 files", untar),
            ("cp -r of the same tree", copy), ("mv of a tree in, then a file in each folder", move_in),
            ("200 renames .part -> .run, root and subfolder", renames)]


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "build", "release", "tovrel")
    binary = os.path.abspath(binary)
    scratch = tempfile.mkdtemp(prefix="tovrel-bursts-")
    print("| workload | files in truth | reported once | twice or more | never |")
    print("|---|---|---|---|---|")
    try:
        for index, (name, run) in enumerate(workloads(scratch)):
            home = os.path.join(scratch, "home%d" % index)
            os.makedirs(home)
            tovrel = Tovrel(binary, home)
            truth = run(tovrel.downloads)
            tovrel.settle(str(index))
            tovrel.stop()
            counts = {}
            for path in tovrel.reported():
                counts[path] = counts.get(path, 0) + 1
            once = sum(1 for t in truth if counts.get(t) == 1)
            more = sum(1 for t in truth if counts.get(t, 0) > 1)
            never = sum(1 for t in truth if t not in counts)
            print("| %s | %d | %d | %d | %d |" % (name, len(truth), once, more, never))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
