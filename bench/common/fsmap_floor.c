// SPDX-License-Identifier: GPL-2.0-or-later
// What a map of every file from the volume's reverse map would cost before any walk (xfs made
// with rmapbt=1, as root): reads the whole reverse map with GETFSMAP, keeps each file's data
// extents (owner inode, offset in the file, place), sorts them by owner and offset, and counts
// the files whose extents do not continue each other on disk. No folder is listed, no file
// opened. Usage: fsmap_floor DIR (any folder of the volume).
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/fsmap.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

struct rec {
    uint64_t ino, off, phys, len;
};
static int cmp(const void* a, const void* b) {
    const struct rec *x = a, *y = b;
    if (x->ino != y->ino) return x->ino < y->ino ? -1 : 1;
    return x->off < y->off ? -1 : x->off > y->off;
}
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    const unsigned n = 4096;
    struct fsmap_head* h = calloc(1, sizeof *h + n * sizeof(struct fsmap));
    h->fmh_count = n;
    h->fmh_keys[1].fmr_device = UINT32_MAX;
    h->fmh_keys[1].fmr_flags = UINT32_MAX;
    h->fmh_keys[1].fmr_physical = UINT64_MAX;
    h->fmh_keys[1].fmr_owner = UINT64_MAX;
    h->fmh_keys[1].fmr_offset = UINT64_MAX;
    size_t cap = 1 << 16, used = 0, records = 0, calls = 0;
    struct rec* r = malloc(cap * sizeof *r);
    for (;;) {
        if (ioctl(fd, FS_IOC_GETFSMAP, h) != 0) {
            perror("GETFSMAP");
            return 1;
        }
        calls++;
        if (h->fmh_entries == 0) break;
        for (unsigned i = 0; i < h->fmh_entries; i++) {
            struct fsmap* m = &h->fmh_recs[i];
            records++;
            if (m->fmr_flags & (FMR_OF_SPECIAL_OWNER | FMR_OF_ATTR_FORK | FMR_OF_EXTENT_MAP)) continue;
            if (used == cap) r = realloc(r, (cap *= 2) * sizeof *r);
            r[used++] = (struct rec){m->fmr_owner, m->fmr_offset, m->fmr_physical, m->fmr_length};
        }
        struct fsmap* last = &h->fmh_recs[h->fmh_entries - 1];
        if (last->fmr_flags & FMR_OF_LAST) break;
        h->fmh_keys[0] = *last;
    }
    qsort(r, used, sizeof *r, cmp);
    size_t fragmented = 0, files = 0;
    for (size_t i = 0; i < used;) {
        size_t j = i + 1, pieces = 1;
        for (; j < used && r[j].ino == r[i].ino; j++)
            if (r[j].phys != r[j - 1].phys + r[j - 1].len) pieces++;
        files++;
        if (pieces > 1) fragmented++;
        i = j;
    }
    printf("%zu records in %zu calls, %zu data extents, %zu files, %zu in pieces\n", records, calls, used, files,
           fragmented);
    return 0;
}
