#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""tessaly-report reading a btrfs subvolume's tree whole, against floor.c (run as root).

On mounted trees given on the command line (btrfs, and xfs made with rmapbt=1 for the reverse
map), times in one run, interleaved round by round, on a warm cache and on a cold one:
floor.c with 1 thread and with N, floor.c -s -u (stat first, a descriptor table per thread),
tessaly-report --jobs 1 and its default of N jobs, and on xfs the whole reverse map read and
sorted by owner (bench/common/fsmap_floor.c: what a map from GETFSMAP would cost before any
walk). Prints the medians and each one's ratio to floor.c at 1 thread, and last the ratios the
tree read is held to (at most 0.3 warm and 0.6 cold, 1 job).

Build first:  cmake --build BUILD --target tessaly-report tessaly-fsmap-floor
Then:         bench/report/tree_read_bench.py --build BUILD --floor FLOOR ROOT [ROOT...]
FLOOR is floor.c built with -s and -u (gcc -O2 -pthread -o FLOOR floor.c).
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from floor_bench import interleaved, on_folder  # noqa: E402


def fs_type(root):
    return subprocess.run(["stat", "-f", "-c", "%T", root], capture_output=True, text=True,
                          check=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("TESSALY_BUILD_DIR", "build"))
    parser.add_argument("--floor", required=True, help="floor.c built with its -s and -u options")
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--runs", type=int, default=7, help="rounds on a warm cache")
    parser.add_argument("--cold-runs", type=int, default=3, help="rounds on a cold cache")
    parser.add_argument("roots", nargs="+")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("tree_read_bench.py needs root: the tree search and dropping the page cache")
    report = os.path.join(os.path.abspath(args.build), "cli/tessaly-report")
    fsmap = os.path.join(os.path.abspath(args.build), "bench/tessaly-fsmap-floor")
    worst = []
    with tempfile.TemporaryDirectory() as empty:
        for root in args.roots:
            kind = fs_type(root)
            commands = {}
            for threads in (1, args.jobs):
                commands[("floor.c", threads)] = [[args.floor, "-t", str(threads), root]]
                commands[("floor -s -u", threads)] = [[args.floor, "-s", "-u", "-t", str(threads), root]]
                commands[("tessaly-report", threads)] = [[report, "-q", "--jobs", str(threads), root]]
            if kind == "xfs" and os.access(fsmap, os.X_OK):
                commands[("reverse map read", 1)] = [[fsmap, root]]
            primes = {name: on_folder(pipeline, root, empty) for name, pipeline in commands.items()}
            print(f"\n{root} ({kind})")
            for cold, count in ((False, args.runs), (True, args.cold_runs)):
                medians = interleaved(commands, count, cold, primes)
                cache = "cold" if cold else "warm"
                base = medians[("floor.c", 1)]
                print(f"  {cache}, {count} runs each, median seconds (ratio to floor.c at 1 thread):")
                for name in dict.fromkeys(n for n, _ in commands):
                    cells = []
                    for threads in (1, args.jobs):
                        value = medians.get((name, threads))
                        cells.append("-" if value is None else f"{value:7.3f} ({value / base:4.2f}x)")
                    print(f"    {name:<18} 1: {cells[0]:>17}   {args.jobs}: {cells[1]:>17}")
                if kind == "btrfs":
                    worst.append((root, cache, medians[("tessaly-report", 1)] / base, 0.6 if cold else 0.3))
    print("\ntessaly-report --jobs 1 on btrfs, as a multiple of floor.c at 1 thread:")
    for root, cache, ratio, target in worst:
        print(f"  {root} {cache}: {ratio:.2f} (target at most {target})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
