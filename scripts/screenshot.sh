#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Screenshots of Tessaly under a virtual X server, in a light and a dark palette: the Analyse
# dialog, the main window after Analyse of a folder, its list with the status bar, the Unreadable
# Entries window, the File Information dialog of the list's
# first entry with its picture, the disk's entries in subfolders, its Volume Map, the About box.
#   scripts/screenshot.sh [FOLDER [OUTDIR]]
# FOLDER must lie on a local disk file system that the tree shows. Without one (as root), a small
# ext4 image with fragmented files is made, loop-mounted for the run and removed afterwards.
# OUTDIR defaults to ./screenshots. The build folder is $TESSALY_BUILD_DIR or ./build.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${TESSALY_BUILD_DIR:-$root/build}"
tool="$build/ui/tessaly-screenshot"
folder="${1:-}"
outdir="${2:-$PWD/screenshots}"

if [ ! -x "$tool" ]; then
    cmake -S "$root" -B "$build" >/dev/null
    cmake --build "$build" -j "$(nproc)" --target tessaly-screenshot
fi
command -v xvfb-run >/dev/null || { echo "screenshot.sh: xvfb-run is missing (package xvfb)" >&2; exit 1; }

work=""
cleanup() {
    if [ -n "$work" ]; then
        mountpoint -q "$work/mnt/Documents/Reports/Archive" && umount "$work/mnt/Documents/Reports/Archive"
        mountpoint -q "$work/mnt" && umount "$work/mnt"
        rm -rf -- "$work"
    fi
}
trap cleanup EXIT

# n pieces: a block of the file and a block of a filler allocated in turn, the file written in place.
fragmented() {
    local file="$1" pieces="$2" i
    for ((i = 0; i < pieces; i++)); do
        fallocate -o $((i * 4096)) -l 4096 -- "$file"
        fallocate -o $((i * 4096)) -l 4096 -- "$file.filler"
    done
    dd if=/dev/urandom of="$file" bs=4096 count="$pieces" conv=notrunc,fsync status=none
    rm -f -- "$file.filler"
}

if [ -z "$folder" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "screenshot.sh: give a FOLDER, or run as root for a demo image" >&2; exit 1; }
    work="$(mktemp -d /tmp/tessaly-shot.XXXXXX)"
    truncate -s 64M "$work/demo.img"
    mkfs.ext4 -q -b 4096 -L Demo "$work/demo.img"
    mkdir "$work/mnt"
    mount -o loop "$work/demo.img" "$work/mnt"
    mkdir -p "$work/mnt/Documents/Reports" "$work/mnt/Photos" "$work/mnt/Music"
    fragmented "$work/mnt/Documents/Reports/annual.pdf" 12
    fragmented "$work/mnt/Documents/Reports/budget.xlsx" 4
    fragmented "$work/mnt/Documents/Reports/notes.txt" 2
    head -c 20000 /dev/urandom > "$work/mnt/Documents/Reports/summary.txt"
    fragmented "$work/mnt/Photos/holiday.jpg" 7
    head -c 5000 /dev/urandom > "$work/mnt/Music/song.ogg"
    # Something Analyse cannot read, for the Unreadable Entries window: another mount in the tree.
    mkdir "$work/mnt/Documents/Reports/Archive"
    mount -t tmpfs -o size=1m tessaly-demo "$work/mnt/Documents/Reports/Archive"
    sync -f "$work/mnt"
    folder="$work/mnt/Documents/Reports"
fi

mkdir -p -- "$outdir"
xvfb-run -a -s "-screen 0 1280x800x24" "$tool" "$folder" "$outdir"
xvfb-run -a -s "-screen 0 1280x800x24" "$tool" "$folder" "$outdir" --dark
echo "saved analyse, main, list, unreadable, info, filter, subtree, summary, volume-map and about .png, and each as -dark.png, in $outdir"
