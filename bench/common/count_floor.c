// SPDX-License-Identifier: GPL-2.0-or-later
// The cost floor of an analysis in two passes: the least count that tells how many folders the
// walk will read, then floor.c's own walk, unchanged. The count lists a folder only when its link
// count says that it has subfolders (ext4 and xfs count them; btrfs, whose folders always show one
// link, is listed whole) and stats every subfolder for that link count, as a count that shows
// "n of N" before the scan must. Its time, beside floor.c's, is what the second pass alone costs.
//
// Build:  cc -O2 -pthread -o count_floor count_floor.c   (floor.c beside it)
// Usage:  count_floor [floor.c's options] DIR   (one DIR)
#define main floor_main
#include "floor.c"
#undef main

static unsigned long g_counted, g_listed;

static void count_below(int dirfd)
{
    char buf[32768];
    long n;
    while ((n = syscall(SYS_getdents64, dirfd, buf, sizeof buf)) > 0) {
        for (long at = 0; at < n;) {
            struct linux_dirent64 *d = (struct linux_dirent64 *)(buf + at);
            at += d->d_reclen;
            if (d->d_type != DT_DIR || !strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            struct statx sx;
            if (statx(dirfd, d->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
                      STATX_TYPE | STATX_NLINK | STATX_BLOCKS | STATX_MNT_ID, &sx) != 0 ||
                !S_ISDIR(sx.stx_mode))
                continue;
            g_counted++;
            if (sx.stx_nlink == 2)
                continue;  // no subfolders: nothing to list
            int child = openat(dirfd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                continue;
            g_listed++;
            count_below(child);
            close(child);
        }
    }
}

int main(int argc, char **argv)
{
    const char *root = argc > 1 ? argv[argc - 1] : NULL;
    int top = root ? open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (top < 0) {
        fprintf(stderr, "usage: count_floor [floor.c's options] DIR\n");
        return 2;
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    g_listed = 1;
    count_below(top);
    close(top);
    clock_gettime(CLOCK_MONOTONIC, &end);
    fprintf(stderr, "count: folders=%lu listed=%lu elapsed=%.4fs\n", g_counted + 1, g_listed,
            (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9);
    return floor_main(argc, argv);
}
