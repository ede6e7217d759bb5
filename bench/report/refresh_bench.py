#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""tessaly-report --refresh against a full analysis of the same tree (run as root).

On an ext4 image of its own under /var/tmp/tessaly-bench/ holding the benchmark tree (100,000
files in about 5,000 folders; made once, kept for the next run), keeps one scan with --save, then
times in pairs, the two orders taking turns, `--since=DB --refresh` (A) against `--since=DB` (B):
with the tree unchanged, then after 1 % of its files were rewritten in place (their ctime moves,
their bytes stay). Warm, and cold (the image mounted again before each run, which empties the
caches of this file system only). It prints the store's size, what --save adds to a walk, and
whether A and B listed the same entries byte for byte. Figures only: nothing is asserted.

A file changed less than the writeback margin (vm.dirty_expire_centisecs plus
vm.dirty_writeback_centisecs, at least a minute) before the kept scan began is mapped again: on a
tree made just now, wait that long before the numbers mean anything (the script says so).

Build first:  cmake --build BUILD --target tessaly-report tessaly-bench-tree
Then:         bench/report/refresh_bench.py --build BUILD
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import Tree, log, run_checked  # noqa: E402


def timed(argv):
    started = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - started


def margin_seconds():
    def read(name):
        with open(f"/proc/sys/vm/{name}") as f:
            return int(f.read())
    writeback = read("dirty_writeback_centisecs")
    if writeback == 0:
        return None
    return max(60.0, (read("dirty_expire_centisecs") + writeback) / 100.0)


def newest_ctime(root):
    newest = 0.0
    for folder, _, names in os.walk(root):
        for name in names:
            newest = max(newest, os.lstat(os.path.join(folder, name)).st_ctime)
    return newest


def remount(tree):
    run_checked(["umount", tree.root])
    run_checked(["mount", "-t", tree.fstype, "-o", "noatime", tree.device, tree.root])


def pairs(a, b, rounds, before=None):
    """Rounds of A and B, the order turning each round; each pair's A/B."""
    times_a, times_b, ratios = [], [], []
    for i in range(rounds):
        order = (("a", a), ("b", b)) if i % 2 == 0 else (("b", b), ("a", a))
        got = {}
        for key, argv in order:
            if before:
                before()
            got[key] = timed(argv)
        times_a.append(got["a"])
        times_b.append(got["b"])
        ratios.append(got["a"] / got["b"])
    return times_a, times_b, ratios


def row(name, values):
    return (f"  {name:<34} median {statistics.median(values):7.3f}   min {min(values):7.3f}   "
            f"max {max(values):7.3f}")


def show(title, result):
    times_a, times_b, ratios = result
    print(title)
    print(row("--since --refresh (s)", times_a))
    print(row("--since, every file mapped (s)", times_b))
    print(row("ratio, pair by pair", ratios))


def rewrite_share(root, every):
    """Rewrites one byte of every `every`-th file in place with the byte it holds: its ctime moves."""
    count = 0
    seen = 0
    for folder, _, names in sorted(os.walk(root)):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            seen += 1
            if seen % every:
                continue
            fd = os.open(path, os.O_RDWR)
            byte = os.pread(fd, 1, 0)
            if byte:
                os.pwrite(fd, byte, 0)
                count += 1
            os.close(fd)
    os.sync()
    return count


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the CMake build folder")
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--folders", type=int, default=5_000)
    parser.add_argument("--rounds", type=int, default=6, help="warm pairs per case")
    parser.add_argument("--cold-rounds", type=int, default=4, help="cold pairs per case")
    parser.add_argument("--jobs", default="", help="tessaly-report -j (default: its own)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("needs root (loop-mounted images)")
    report = os.path.join(args.build, "cli/tessaly-report")

    with Tree(args.build, args.files, args.folders, name=f"refresh-{args.files}-{args.folders}") as tree, \
            tempfile.TemporaryDirectory() as scratch:
        root = tree.root + "/"
        margin = margin_seconds()
        age = time.time() - newest_ctime(tree.root)
        print(f"tree {root}: newest change {age:.0f} s ago; writeback margin "
              f"{'none (periodic writeback off)' if margin is None else f'{margin:.0f} s'}; "
              f"load {os.getloadavg()[0]:.1f}, {os.cpu_count()} cores")
        if margin is None or age < margin:
            print("  files changed within the margin are mapped again: these figures understate --refresh")
        jobs = [f"-j{args.jobs}"] if args.jobs else []
        base = [report, "-q", "-s"] + jobs
        db = os.path.join(scratch, "history.sqlite")

        # What --save adds to a walk: a new store each time, so its growth does not count.
        def fresh_save():
            path = os.path.join(scratch, "save.sqlite")
            if os.path.exists(path):
                os.remove(path)
            return base + [f"--save={path}", root]
        timed(base + [root])  # warm-up
        save_times, plain_times = [], []
        for i in range(args.rounds):
            for key in (("save", "plain") if i % 2 == 0 else ("plain", "save")):
                if key == "save":
                    save_times.append(timed(fresh_save()))
                else:
                    plain_times.append(timed(base + [root]))
        extra = [s - p for s, p in zip(save_times, plain_times)]
        print("saving (warm):")
        print(row("walk (s)", plain_times))
        print(row("walk with --save (s)", save_times))
        print(row("--save's share, pair by pair (s)", extra))

        run_checked(base + [f"--save={db}", root], stdout=subprocess.DEVNULL)
        print(f"store after one scan: {os.path.getsize(db) / 1e6:.2f} MB "
              f"({os.path.getsize(db) / args.files:.1f} bytes a file)")
        a = base + [f"--since={db}", "--refresh", root]
        b = base + [f"--since={db}", root]

        def same_entries():
            listing = [report, "-q", "--format=csv", f"--since={db}"] + jobs
            with_refresh = subprocess.run(listing + ["--refresh", root], capture_output=True, check=True).stdout
            without = subprocess.run(listing + [root], capture_output=True, check=True).stdout
            return "the same bytes" if with_refresh == without else "DIFFERENT entries"

        for label, prepare in (("unchanged", None), ("1 % of the files rewritten", lambda: rewrite_share(tree.root, 100))):
            if prepare:
                log(f"rewrote {prepare()} files")
            timed(a)  # warm-up
            timed(b)
            show(f"{label}, warm, {args.rounds} pairs:", pairs(a, b, args.rounds))
            show(f"{label}, cold, {args.cold_rounds} pairs:", pairs(a, b, args.cold_rounds, lambda: remount(tree)))
            print(f"  CSV of A and B: {same_entries()}")


if __name__ == "__main__":
    main()
