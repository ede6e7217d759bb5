#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Side-by-side benchmark of tessaly-report against the tools Linux users have (run as root).

Makes, or reuses, loop-mounted ext4 images under /var/tmp/tessaly-bench/ holding a tree of
100,000 files in about 5,000 folders (and one of 10,000 files for the memory figure), then times,
on a warm cache and on a cold one, several runs each (median, minimum, maximum):
tessaly-report (--jobs 1 and the default), e4defrag -c, find | xargs filefrag, and a plain walk
that only opens, maps and closes each entry. Last, it checks that tessaly-report and filefrag -v
agree, file by file, on which files lie in more than one piece.

Build first:  cmake --build BUILD --target tessaly-report tessaly-bench-tree tessaly-plain-walk tessaly-peak-rss
Then:         bench/report/run_bench.py --build BUILD
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

CACHE = "/var/tmp/tessaly-bench"


def log(message):
    print(message, file=sys.stderr, flush=True)


def run_checked(argv, **kwargs):
    return subprocess.run(argv, check=True, **kwargs)


def mounted_at(mount_point):
    real = os.path.realpath(mount_point)
    with open("/proc/self/mountinfo") as mountinfo:
        for line in mountinfo:
            # Field 5 is the mount point, with blanks written as octal escapes.
            point = line.split()[4].encode().decode("unicode_escape")
            if point == real:
                return True
    return False


class Tree:
    """One image with its tree, mounted for the run; made once and kept for the next run."""

    MKFS = {
        "ext4": ["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"],
        "xfs": ["mkfs.xfs", "-q", "-f"],
        "btrfs": ["mkfs.btrfs", "-q", "-f"],
    }

    def __init__(self, build, files, folders, fstype="ext4", name=None, make=None, size=None, sizes="spread"):
        """name, make and size: an image of that name whose contents make(root) writes, returning
        what it made, instead of the benchmark tree of files and folders. sizes: the tree's file
        sizes, as tessaly-bench-tree takes them (spread or system)."""
        self.files, self.folders, self.fstype, self.sizes = files, folders, fstype, sizes
        # The ext4 images of the spread sizes keep their old names, so that images made before stay in use.
        suffix = ("" if sizes == "spread" else f"-{sizes}") + ("" if fstype == "ext4" else f"-{fstype}")
        stem = os.path.join(CACHE, name or f"report-{files}-{folders}{suffix}")
        self.image, self.done_mark, self.root = stem + ".img", stem + ".ok", stem + ".mnt"
        self.maker = os.path.join(build, "bench/report/tessaly-bench-tree")
        self.make = make
        # Room for the data (files of up to 64 KiB, a few larger) with plenty to spare.
        self.size = size or max(1 << 30, files * 64 * 1024)
        self.device = None

    def __enter__(self):
        os.makedirs(self.root, exist_ok=True)
        if mounted_at(self.root):
            if os.path.exists(self.done_mark):
                return self
            run_checked(["umount", self.root])
        fresh = not os.path.exists(self.done_mark)
        if fresh:
            with open(self.image, "wb") as image:
                image.truncate(self.size)
            run_checked(self.MKFS[self.fstype] + [self.image], stdout=subprocess.DEVNULL)
        self.device = run_checked(["losetup", "--find", "--show", self.image],
                                  capture_output=True, text=True).stdout.strip()
        run_checked(["mount", "-t", self.fstype, "-o", "noatime", self.device, self.root])
        if fresh:
            log(f"making {os.path.basename(self.image)} on {self.fstype} under {self.root} (once)...")
            started = time.perf_counter()
            if self.make:
                made = self.make(self.root)
            else:
                made = run_checked([self.maker, self.root, str(self.files), str(self.folders), self.sizes],
                                   capture_output=True, text=True).stdout.strip()
            log(f"  {made} in {time.perf_counter() - started:.0f} s")
            with open(self.done_mark, "w") as mark:
                mark.write(made + "\n")
        return self

    def __exit__(self, *exc):
        if self.device:
            subprocess.run(["umount", self.root], check=False)
            subprocess.run(["losetup", "-d", self.device], check=False)


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


def timed(pipeline, stderr=None):
    """Wall time of a pipeline of argv lists, output discarded (and standard error, given DEVNULL)."""
    started = time.perf_counter()
    processes, previous = [], None
    for i, argv in enumerate(pipeline):
        last = i == len(pipeline) - 1
        process = subprocess.Popen(argv, stdin=previous.stdout if previous else subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL if last else subprocess.PIPE, stderr=stderr)
        if previous:
            previous.stdout.close()
        processes.append(process)
        previous = process
    for process in processes:
        process.wait()
    elapsed = time.perf_counter() - started
    for process, argv in zip(processes, pipeline):
        # e4defrag -c answers 1 when it found nothing to do on some files; the time still counts.
        if process.returncode not in (0, 1):
            raise SystemExit(f"{argv[0]} failed with status {process.returncode}")
    return elapsed


def measure(pipeline, runs, cold):
    if not cold:
        timed(pipeline)  # warm-up
    times = []
    for _ in range(runs):
        if cold:
            drop_caches()
        times.append(timed(pipeline))
    return times


def report_json(report, root, jobs):
    out = run_checked([report, "--format", "json", "--jobs", str(jobs), root],
                      capture_output=True, text=True).stdout
    return json.loads(out)["folders"][0]


FILE_SIZE = re.compile(r"^File size of (.*) is (\d+) \((\d+) blocks? of (\d+) bytes\)$")
EXTENT_ROW = re.compile(r"^\s*\d+:\s+(\d+)\.\.\s*(\d+):\s+(\d+)\.\.\s*(\d+):\s+(\d+):")
FOUND = re.compile(r"^(.*): (\d+) extents? found$")


def filefrag_pieces(root):
    """Per file: (more than one piece by filefrag's count, has holes)."""
    find = subprocess.Popen(["find", root, "-type", "f", "-print0"], stdout=subprocess.PIPE)
    frag = subprocess.Popen(["xargs", "-0", "filefrag", "-v"], stdin=find.stdout,
                            stdout=subprocess.PIPE, text=True, errors="surrogateescape")
    find.stdout.close()
    result, current, blocks, next_logical, holes = {}, None, 0, 0, False
    for line in frag.stdout:
        line = line.rstrip("\n")
        match = FILE_SIZE.match(line)
        if match:
            current, blocks = match.group(1), int(match.group(3))
            next_logical, holes = 0, False
            continue
        match = EXTENT_ROW.match(line)
        if match and current is not None:
            start, end = int(match.group(1)), int(match.group(2))
            holes = holes or start != next_logical
            next_logical = end + 1
            continue
        match = FOUND.match(line)
        if match and current is not None:
            holes = holes or next_logical < blocks
            result[current] = (int(match.group(2)) > 1, holes)
            current = None
    frag.wait()
    find.wait()
    return result


def median_row(name, times, files, base_one, base_default):
    med = statistics.median(times)
    return (f"{name:<34} {med:8.3f} {min(times):8.3f} {max(times):8.3f} {med / files * 1e6:8.2f}"
            f" {files / med:11,.0f} {med / base_one:8.2f} {med / base_default:8.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("TESSALY_BUILD_DIR", "build"),
                        help="the CMake build folder that holds the three programs")
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--folders", type=int, default=5_000)
    parser.add_argument("--runs", type=int, default=5, help="timed runs per tool on a warm cache")
    parser.add_argument("--cold-runs", type=int, default=3, help="timed runs per tool on a cold cache")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("run_bench.py needs root: it mounts images and drops the page cache")

    build = os.path.abspath(args.build)
    report = os.path.join(build, "cli/tessaly-report")
    walk = os.path.join(build, "bench/report/tessaly-plain-walk")
    peak_rss = os.path.join(build, "bench/report/tessaly-peak-rss")
    for program in (report, walk, peak_rss, os.path.join(build, "bench/report/tessaly-bench-tree")):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"{program} is missing: build it first (see --help)")
    os.makedirs(CACHE, exist_ok=True)

    cores = len(os.sched_getaffinity(0))
    jobs = min(cores, 8)
    small_files, small_folders = max(1, args.files // 10), max(1, args.folders // 10)

    with Tree(build, args.files, args.folders) as big, Tree(build, small_files, small_folders) as small:
        root = big.root + "/"
        summary = report_json(report, root, jobs)
        files = summary["files"]
        tools = [
            (f"tessaly-report --jobs 1", [[report, "--jobs", "1", root]]),
            (f"tessaly-report (default, {jobs} jobs)", [[report, root]]),
            ("e4defrag -c", [["e4defrag", "-c", root]]),
            ("find | xargs filefrag", [["find", root, "-type", "f", "-print0"], ["xargs", "-0", "filefrag"]]),
            ("plain walk, 1 thread", [[walk, "--threads", "1", root]]),
            (f"plain walk, {jobs} threads", [[walk, "--threads", str(jobs), root]]),
        ]
        print(f"tree: {files:,} files in {summary['folders']:,} folders, "
              f"{summary['fragmentedEntries']:,} fragmented entries (ext4 on a loop device, {big.image})")
        print(f"cores: {cores} (default --jobs {jobs})")
        header = (f"{'':<34} {'median':>8} {'min':>8} {'max':>8} {'us/file':>8} {'files/s':>11}"
                  f" {'/jobs 1':>8} {'/default':>8}")
        for cold, runs in ((False, args.runs), (True, args.cold_runs)):
            print(f"\n{'cold' if cold else 'warm'} cache, {runs} runs each, seconds:")
            print(header)
            chosen = [t for t in tools if not cold or t[0].startswith(("tessaly", "plain"))]
            results = [(name, measure(pipeline, runs, cold)) for name, pipeline in chosen]
            base_one = statistics.median(results[0][1])
            base_default = statistics.median(results[1][1])
            for name, times in results:
                print(median_row(name, times, files, base_one, base_default))
            med = {name: statistics.median(times) for name, times in results}
            print(f"  targets: --jobs 1 / plain walk 1 thread = {med[tools[0][0]] / med[tools[4][0]]:.2f} (<= 1.3); "
                  f"default / plain walk {jobs} threads = {med[tools[1][0]] / med[tools[5][0]]:.2f} (<= 1.3)")

        print("\npeak resident size of tessaly-report (default jobs):")
        for tree in (big, small):
            tree_root = tree.root + "/"
            found = report_json(report, tree_root, jobs)
            measured = run_checked([peak_rss, report, tree_root], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
            peak = int(measured.stderr.split()[-1])
            print(f"  {found['files']:>9,} files, {found['fragmentedEntries']:>6,} fragmented entries: "
                  f"{peak / 1024:7.1f} MiB")

        print("\ntessaly-report and filefrag -v, file by file (more than one piece on disk or not):")
        ours = {e["path"] for e in report_json(report, root, jobs)["entries"] if not e["folder"]}
        theirs = filefrag_pieces(root)
        disagree = [p for p, (multi, holes) in theirs.items() if multi != (p in ours) and not holes]
        holed = sorted(p for p, (multi, holes) in theirs.items() if multi != (p in ours) and holes)
        unknown = sorted(ours - set(theirs))
        print(f"  {len(theirs):,} files compared; {sum(m for m, _ in theirs.values()):,} in pieces by filefrag, "
              f"{len(ours):,} by tessaly-report")
        print(f"  disagreements on files without holes: {len(disagree)}")
        for path in sorted(disagree)[:20]:
            print(f"    {path}")
        listing = os.path.join(CACHE, "holes-counted-differently.txt")
        with open(listing, "w") as out:
            out.writelines(path + "\n" for path in holed)
        print(f"  files with holes counted differently (filefrag joins runs that continue across a hole): "
              f"{len(holed)}, all listed in {listing}; the first:")
        for path in holed[:5]:
            print(f"    {path}")
        if unknown:
            print(f"  reported by tessaly-report but not seen by filefrag: {len(unknown)}")
        return 1 if disagree or unknown else 0


if __name__ == "__main__":
    sys.exit(main())
