// SPDX-License-Identifier: GPL-2.0-or-later
// The cost floor of a walk that maps only what can be in pieces: floor.c's own walk, unchanged,
// where every file is stat'ed before floor.c opens it, and one whose stat shows at most one
// allocated block is not opened at all. Folders are opened and mapped as floor.c does. Its time
// beside floor.c's shows how far below the floor leaving one-block files unmapped can take a walk
// on a given tree and machine, whatever else the walk does.
//
// floor.c counts a file left unopened among its errors; the line after its own says how many of
// its errors are such files.
//
// Build:  cc -O2 -pthread -o statfirst_floor statfirst_floor.c   (floor.c beside it)
// Usage:  statfirst_floor [floor.c's options] DIR
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

static unsigned long g_skipped;
static long g_block = 4096;  // the file system's block size, asked of the top folder

// floor.c opens files, and only files, with openat.
static int statfirst_openat(int dirfd, const char *name, int flags)
{
    struct statx sx;
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_SIZE | STATX_BLOCKS | STATX_MTIME | STATX_ATIME | STATX_BTIME, &sx) != 0)
        return -1;
    if ((sx.stx_mask & STATX_BLOCKS) && (long)sx.stx_blocks * 512 <= g_block) {
        __atomic_fetch_add(&g_skipped, 1, __ATOMIC_RELAXED);
        return -1;
    }
    return openat(dirfd, name, flags);
}

#define openat statfirst_openat
#define main floor_main
#include "floor.c"
#undef main
#undef openat

int main(int argc, char **argv)
{
    int top = argc > 1 ? open(argv[argc - 1], O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    int size = 0;
    if (top >= 0 && ioctl(top, FIGETBSZ, &size) == 0 && size > 0) g_block = size;
    if (top >= 0) close(top);
    int status = floor_main(argc, argv);
    fprintf(stderr, "statfirst: %lu of the errors are files of at most one block, left unopened\n", g_skipped);
    return status;
}
