#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""tessaly-report against the cost floor (bench/common/floor.c), and its peak memory (run as root).

The yardstick is `floor -s -u -t N`: floor.c's walk that stats every file first and maps only
those of more than one block, each thread with a table of descriptors of its own (with one
shared table, 8 threads spend about half their time on its lock). floor.c as handed over (every
entry mapped, one table) is printed beside it.

On a 100,000-file tree in about 5,000 folders on ext4, xfs and btrfs (loop-mounted images kept
under /var/tmp/tessaly-bench/, made once), or on trees already mounted (--root: a copy of /usr,
say), times in one run, interleaved round by round: the yardstick with 1 thread and with N, and
tessaly-report in text and in JSON with --jobs 1 and --jobs N, on a warm cache and on a cold one.
Prints each cell's median as it is measured, with its ratio to the yardstick at the same thread
count, and last the worst ratio (target: at most 1.1). Cold means a cold tree: every cache is
dropped, then each program is run once on an empty folder, so that its own files are read back
in; what loading each program from a cold disk costs is printed on its own, first.

Two trees, by their file sizes: "spread", log-uniform 1-64 KiB (a third of the files fit in one
4 KiB block), and "system", log-normal about 2 KiB as on a Debian system's /usr (two thirds fit in
one block).

At 1 job, also floor.c's walk after the least count an analysis in two passes needs
(bench/common/count_floor.c): what the count alone adds to the floor.

With --memory, also the peak resident size of tessaly-report --format json --extents on one file
of 1,000,000 extents, and of --format json on a tree of 1,000,000 files of which 50,000 are
fragmented (both images made once as well).

Build first:  cmake --build BUILD --target tessaly-report tessaly-floor tessaly-count-floor \
                  tessaly-bench-tree tessaly-peak-rss
Then:         bench/report/floor_bench.py --build BUILD [--fs ext4 xfs btrfs] [--root DIR ...] [--memory]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import CACHE, Tree, drop_caches, log, run_checked, timed  # noqa: E402

FLOOR_LINE = re.compile(r"files=(\d+) dirs=(\d+) .*fragmented_files=(\d+) fragmented_dirs=(\d+)")


def interleaved(commands, runs, cold, primes=None):
    """Medians of each command's wall time, the commands taking turns (the order rotating by
    round), so that a drift of the machine during the run falls on all of them alike. Cold, each
    run follows a drop of every cache and then its prime: the same program on an empty folder,
    which reads the program's own files back in, so that a cold run times the walk of a cold
    tree rather than the loading of a program from disk (timed on its own, first)."""
    names = list(commands)
    if not cold:
        for name in names:
            timed(commands[name], subprocess.DEVNULL)  # warm-up
    times = {name: [] for name in names}
    for round_number in range(runs):
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            if cold:
                drop_caches()
                if primes:
                    timed(primes[name], subprocess.DEVNULL)
            times[name].append(timed(commands[name], subprocess.DEVNULL))
    return {name: statistics.median(values) for name, values in times.items()}


def on_folder(pipeline, root, folder):
    return [[folder if arg == root else arg for arg in argv] for argv in pipeline]


FLOOR_ERRORS = re.compile(r"errors=(\d+)")


def floor_counts(floor, root):
    # Status 1 is floor.c's count of entries it could not map (xfs maps no folder): not fatal.
    done = subprocess.run([floor, root], capture_output=True, text=True, check=False)
    match = FLOOR_LINE.search(done.stderr)
    errors = FLOOR_ERRORS.search(done.stderr)
    return tuple(int(g) for g in match.groups()) + (int(errors.group(1)) if errors else 0,) if match else None


def fs_type_of(root):
    """The file system of an already mounted tree, from the mount list."""
    best = ("", "?")
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[1].encode().decode("unicode_escape")
            if (os.path.realpath(root) + "/").startswith(point.rstrip("/") + "/") and len(point) >= len(best[0]):
                best = (point, fields[2])
    return best[1]


class Mounted:
    """A tree the caller mounted (a copy of /usr, a tree made elsewhere): used as it is."""

    def __init__(self, root):
        self.root = root.rstrip("/")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


def bench_speed(build, fstype, sizes, files, folders, runs, cold_runs, jobs, empty, mounted=None):
    report = os.path.join(build, "cli/tessaly-report")
    floor = os.path.join(build, "bench/tessaly-floor")
    count_floor = os.path.join(build, "bench/tessaly-count-floor")
    tree_cm = Mounted(mounted) if mounted else Tree(build, files, folders, fstype, sizes=sizes)
    with tree_cm as tree:
        root = tree.root + "/"
        counted = floor_counts(floor, root)
        if counted:
            print(f"\n{fstype}, {sizes}: {counted[0]:,} files, {counted[1]:,} folders; floor.c finds "
                  f"{counted[2]:,} fragmented files, {counted[3]:,} fragmented folders, {counted[4]:,} not mapped",
                  flush=True)
        commands = {}
        for threads in (1, jobs):
            # The yardstick: stat first (files of one block not opened), a private table of
            # descriptors per thread. floor.c as handed over is printed beside it.
            commands[("floor", threads)] = [[floor, "-s", "-u", "-t", str(threads), root]]
            commands[("plain", threads)] = [[floor, "-t", str(threads), root]]
            commands[("text", threads)] = [[report, "--jobs", str(threads), root]]
            commands[("json", threads)] = [[report, "--format", "json", "--jobs", str(threads), root]]
        # Its count is one thread's whatever the walk's: a figure for 1 job only.
        commands[("count", 1)] = [[count_floor, "-t", "1", root]]
        rows = []
        primes = {name: on_folder(pipeline, root, empty) for name, pipeline in commands.items()}
        for cold, count in ((False, runs), (True, cold_runs)):
            if count == 0:
                continue
            medians = interleaved(commands, count, cold, primes)
            cache = "cold" if cold else "warm"
            print(f"  {cache}, {count} runs each, median seconds (ratio to floor -s -u at the same threads):")
            print(f"    {'':<22} {'1 job':>16} {f'{jobs} jobs':>16}")
            for kind, label in (("floor", "floor -s -u"), ("plain", "floor.c"), ("count", "count, then floor.c"),
                                ("text", "tessaly-report text"), ("json", "tessaly-report json")):
                cells = []
                for threads in (1, jobs):
                    if (kind, threads) not in medians:
                        cells.append("-")
                        continue
                    value = medians[(kind, threads)]
                    ratio = value / medians[("floor", threads)]
                    cells.append(f"{value:7.3f}" if kind == "floor" else f"{value:7.3f} ({ratio:4.2f}x)")
                    if kind in ("text", "json"):
                        rows.append((fstype, sizes, cache, kind, threads, ratio))
                print(f"    {label:<22} {cells[0]:>16} {cells[1]:>16}", flush=True)
            for kind in ("text", "json"):
                if medians[(kind, jobs)] > medians[(kind, 1)]:
                    print(f"    {kind}: {jobs} jobs slower than 1 ({medians[(kind, jobs)]:.3f} s against "
                          f"{medians[(kind, 1)]:.3f} s)")
        return rows


def make_extent_file(root):
    """One file of 1,000,000 single-block extents: its blocks and a filler's allocated in turn
    (fallocate places them at once, with no delayed allocation to join them); then the filler goes."""
    target = os.path.join(root, "million", "extents.dat")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    filler = os.path.join(root, "filler.dat")
    block = 4096
    fd = os.open(target, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
    fill = os.open(filler, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o600)
    for i in range(1_000_000):
        os.posix_fallocate(fd, i * block, block)
        os.posix_fallocate(fill, i * block, block)
    os.close(fd)
    os.close(fill)
    os.unlink(filler)
    os.sync()
    return "1,000,000 extents"


def make_wide_tree(root, files=1_000_000, folders=2_000, fragmented=50_000):
    """files files in folders folders one level down, every files // fragmented-th one in three
    pieces, the rest empty: the records, not the data, count. The pieces are fallocated last one
    first: each one's allocation goal, the block before its right neighbour, is taken, so each
    lands after it."""
    step = files // fragmented
    block = 4096
    made = 0
    for f in range(folders):
        folder = os.path.join(root, f"folder-{f:04}")
        os.makedirs(folder, exist_ok=True)
        dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(files // folders):
            fd = os.open(f"file-{made:07}.dat", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=dir_fd)
            if made % step == 0:
                for piece in (2, 1, 0):
                    os.posix_fallocate(fd, piece * block, block)
            os.close(fd)
            made += 1
        os.close(dir_fd)
    os.sync()
    return f"{made:,} files, {made // step:,} of them in 3 pieces, in {folders:,} folders"


def peak_kib(build, argv):
    peak_rss = os.path.join(build, "bench/report/tessaly-peak-rss")
    done = subprocess.run([peak_rss, *argv], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode not in (0, 1):
        raise SystemExit(f"{argv} failed: {done.stderr.strip()}")
    return int(done.stderr.split()[-1])


def bench_memory(build):
    report = os.path.join(build, "cli/tessaly-report")
    print("\npeak resident size of tessaly-report:")
    with Tree(build, 0, 0, name="memory-extents-1m", make=make_extent_file, size=16 << 30) as tree:
        argv = [report, "--format", "json", "--extents", tree.root + "/million/"]
        print(f"  --format json --extents, one file of 1,000,000 extents: {peak_kib(build, argv) / 1024:7.1f} MiB")
    with Tree(build, 0, 0, name="memory-files-1m", make=make_wide_tree, size=24 << 30) as tree:
        argv = [report, "--format", "json", tree.root + "/"]
        print(f"  --format json, 1,000,000 files, 50,000 fragmented:      {peak_kib(build, argv) / 1024:7.1f} MiB")
        argv = [report, tree.root + "/"]
        print(f"  text, the same tree:                                    {peak_kib(build, argv) / 1024:7.1f} MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("TESSALY_BUILD_DIR", "build"))
    parser.add_argument("--fs", nargs="+", default=["ext4", "xfs", "btrfs"], choices=sorted(Tree.MKFS))
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--folders", type=int, default=5_000)
    parser.add_argument("--sizes", nargs="+", default=["spread", "system"], choices=["spread", "system"],
                        help="the trees, by their file sizes")
    parser.add_argument("--runs", type=int, default=7, help="rounds on a warm cache")
    parser.add_argument("--cold-runs", type=int, default=3, help="rounds on a cold cache")
    parser.add_argument("--memory", action="store_true", help="the peak memory figures too")
    parser.add_argument("--no-speed", action="store_true", help="only the memory figures")
    parser.add_argument("--root", nargs="+", default=[], metavar="DIR",
                        help="trees already mounted (a copy of /usr, say) to time instead of the images made here")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("floor_bench.py needs root: it mounts images and drops the page cache")
    build = os.path.abspath(args.build)
    for program in ("cli/tessaly-report", "bench/tessaly-floor", "bench/tessaly-count-floor",
                    "bench/report/tessaly-bench-tree",
                    "bench/report/tessaly-peak-rss"):
        if not os.access(os.path.join(build, program), os.X_OK):
            raise SystemExit(f"{os.path.join(build, program)} is missing: build it first (see --help)")
    os.makedirs(CACHE, exist_ok=True)
    jobs = min(len(os.sched_getaffinity(0)), 8)  # tessaly-report's default
    print(f"cores: {len(os.sched_getaffinity(0))}; default jobs and floor.c threads: {jobs}")

    rows = []
    if not args.no_speed:
        with tempfile.TemporaryDirectory(prefix="tessaly-bench-empty-") as empty:
            if args.cold_runs:
                # Each program on the empty folder right after the drop: what loading it from disk costs.
                starts = interleaved({"floor.c": [[os.path.join(build, "bench/tessaly-floor"), "-t", str(jobs), empty]],
                                      "tessaly-report": [[os.path.join(build, "cli/tessaly-report"), empty]]},
                                     max(args.cold_runs, 5), cold=True)
                print("program start alone, every cache dropped (an empty folder; left out of the cold walks "
                      "below): " + ", ".join(f"{name} {seconds * 1000:.1f} ms" for name, seconds in starts.items()))
            if args.root:
                for root in args.root:
                    rows += bench_speed(build, fs_type_of(root), os.path.basename(root.rstrip("/")), 0, 0,
                                        args.runs, args.cold_runs, jobs, empty, mounted=root)
            else:
                for sizes in args.sizes:
                    for fstype in args.fs:
                        rows += bench_speed(build, fstype, sizes, args.files, args.folders, args.runs,
                                            args.cold_runs, jobs, empty)
        print()
        for cache in ("warm", "cold"):
            cells = [row for row in rows if row[2] == cache]
            if cells:
                print(f"{cache}: tessaly-report {min(r[5] for r in cells):.2f}x to "
                      f"{max(r[5] for r in cells):.2f}x floor -s -u")
        if rows:
            worst = max(rows, key=lambda row: row[5])
            print(f"worst cell: {worst[0]} {worst[1]} {worst[2]} {worst[3]} at {worst[4]} job(s): "
                  f"{worst[5]:.2f}x floor -s -u -t {worst[4]} (target <= 1.1)")
    if args.memory:
        bench_memory(build)
    return 0


if __name__ == "__main__":
    sys.exit(main())
