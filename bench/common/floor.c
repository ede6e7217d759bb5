// SPDX-License-Identifier: GPL-2.0-or-later
// The reference minimal walk every benchmark compares with, kept as it was handed over (only these
// two lines added), so that the figures stay comparable with earlier ones. Built as tessaly-floor.
// floor.c - the cost floor for "walk a tree, FIEMAP every file and directory".
//
// Build:  cc -O2 -Wall -Wextra -pthread -o floor floor.c
// Usage:  floor [-t THREADS] [-m getdents|nftw] [-x fiemap|open|walk] [-v] [-s] [-u] DIR [DIR...]
//         (several DIRs: getdents mode only; all are seeded into one queue)
//
//   -t N   worker threads (getdents mode only; default 1 = no threads spawned).
//          Work queue = shared LIFO stack of directory paths, one mutex+condvar.
//   -m     getdents (default): open(dir) -> FIEMAP(dir fd) -> getdents64 on the
//                same fd; regular files via openat(dirfd, name) using d_type
//                (fstatat only for DT_UNKNOWN). No stat per entry.
//          nftw: glibc nftw(FTW_PHYS), which lstat()s every entry; files and
//                dirs opened by full path. Single-threaded only.
//   -x     fiemap (default): open(O_RDONLY|O_NOFOLLOW|O_NONBLOCK) + FIEMAP loop
//                (5,120-extent buffer, repeat from the end of the last extent
//                while the last one lacks FIEMAP_EXTENT_LAST) + close.
//          open: open + close only (no FIEMAP) - to split the per-file cost.
//          walk: enumerate only (getdents / nftw), nothing opened.
//   -v     print fragmented paths (to stdout) - off for timing.
//   -s     stat first: statx every regular file and open only those of more than one
//          allocated block (a file of one block cannot have two extents).
//   -u     each worker thread takes a private descriptor table (unshare(CLONE_FILES)).
//          With a shared table, 8 threads spend about half their time on its lock
//          (alloc_fd / file_close_fd); this is the floor for N threads, measured.
//   The best floor for a walk that skips one-block files: floor -s -u -t N.
//
// "Fragments" are counted like filefrag's "N extents found": an extent starts a
// new fragment unless it lies where a contiguous layout would put it
// (physical == previous physical end + logical gap). A file or directory is
// "fragmented" when it has more than one fragment. Raw FIEMAP extents are
// counted too.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define NEXT 5120
#define OFLAGS (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)

enum { X_FIEMAP, X_OPEN, X_WALK };
static int xmode = X_FIEMAP;
static int verbose = 0;
static int stat_first = 0, private_fds = 0;
static unsigned long sectors_per_block = 8; /* 512-byte units in one block */

struct counts {
    unsigned long files, dirs, other, frag_files, frag_dirs, extents, errors;
};

struct fiemap_buf {
    struct fiemap fm;
    struct fiemap_extent ext[NEXT];
};

// Returns number of fragments (0 for no extents), or -1 on error.
static long fiemap_fragments(int fd, struct fiemap_buf *b, unsigned long *extents)
{
    uint64_t start = 0, prev_pend = 0, prev_lend = 0;
    long frags = 0;
    int have_prev = 0;
    for (;;) {
        memset(&b->fm, 0, sizeof b->fm);
        b->fm.fm_start = start;
        b->fm.fm_length = FIEMAP_MAX_OFFSET - start;
        b->fm.fm_flags = 0;
        b->fm.fm_extent_count = NEXT;
        if (ioctl(fd, FS_IOC_FIEMAP, &b->fm) < 0)
            return -1;
        unsigned n = b->fm.fm_mapped_extents;
        if (n == 0)
            break;
        for (unsigned i = 0; i < n; i++) {
            const struct fiemap_extent *e = &b->ext[i];
            if (!have_prev || e->fe_physical != prev_pend + (e->fe_logical - prev_lend))
                frags++;
            prev_pend = e->fe_physical + e->fe_length;
            prev_lend = e->fe_logical + e->fe_length;
            have_prev = 1;
        }
        *extents += n;
        const struct fiemap_extent *last = &b->ext[n - 1];
        if ((last->fe_flags & FIEMAP_EXTENT_LAST) || n < NEXT)
            break;
        start = last->fe_logical + last->fe_length;
    }
    return frags;
}

// Handles an already-open fd (file or dir): FIEMAP (unless -x open), counts.
static void account(int fd, int is_dir, struct fiemap_buf *b, struct counts *c,
                    const char *dir, const char *name)
{
    if (is_dir) c->dirs++; else c->files++;
    if (xmode != X_FIEMAP)
        return;
    long f = fiemap_fragments(fd, b, &c->extents);
    if (f < 0) { c->errors++; return; }
    if (f > 1) {
        if (is_dir) c->frag_dirs++; else c->frag_files++;
        if (verbose) printf("%ld\t%s%s%s\n", f, dir, name ? "/" : "", name ? name : "");
    }
}

/* ---------------- getdents mode with a work queue of directories ---------- */

struct queue {
    pthread_mutex_t mu;
    pthread_cond_t cv;
    char **stack;
    size_t n, cap;
    size_t busy;           // directories popped and not yet finished
};
static struct queue Q = { PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, NULL, 0, 0, 0 };

static void q_push_many(char **paths, size_t k)
{
    if (!k) return;
    pthread_mutex_lock(&Q.mu);
    if (Q.n + k > Q.cap) {
        while (Q.n + k > Q.cap) Q.cap = Q.cap ? Q.cap * 2 : 1024;
        Q.stack = realloc(Q.stack, Q.cap * sizeof *Q.stack);
        if (!Q.stack) { perror("realloc"); exit(2); }
    }
    memcpy(Q.stack + Q.n, paths, k * sizeof *paths);
    Q.n += k;
    if (k == 1) pthread_cond_signal(&Q.cv); else pthread_cond_broadcast(&Q.cv);
    pthread_mutex_unlock(&Q.mu);
}

static char *q_pop(int finished_one)
{
    pthread_mutex_lock(&Q.mu);
    if (finished_one) Q.busy--;
    while (Q.n == 0 && Q.busy > 0)
        pthread_cond_wait(&Q.cv, &Q.mu);
    char *p = NULL;
    if (Q.n > 0) { p = Q.stack[--Q.n]; Q.busy++; }
    else pthread_cond_broadcast(&Q.cv);     // empty and nobody busy: all done
    pthread_mutex_unlock(&Q.mu);
    return p;
}

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

struct worker { pthread_t th; struct counts c; };

static void process_dir(char *path, struct fiemap_buf *b, struct counts *c,
                        char ***subs, size_t *nsub, size_t *capsub)
{
    static __thread char dbuf[64 * 1024];
    int dfd = open(path, OFLAGS | O_DIRECTORY);
    if (dfd < 0) { c->errors++; return; }
    account(dfd, 1, b, c, path, NULL);
    size_t plen = strlen(path);
    for (;;) {
        long n = syscall(SYS_getdents64, dfd, dbuf, sizeof dbuf);
        if (n < 0) { c->errors++; break; }
        if (n == 0) break;
        for (long off = 0; off < n;) {
            struct linux_dirent64 *d = (struct linux_dirent64 *)(dbuf + off);
            off += d->d_reclen;
            const char *nm = d->d_name;
            if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0)))
                continue;
            unsigned char t = d->d_type;
            if (t == DT_UNKNOWN) {
                struct stat st;
                if (fstatat(dfd, nm, &st, AT_SYMLINK_NOFOLLOW) < 0) { c->errors++; continue; }
                t = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
            }
            if (t == DT_DIR) {
                size_t nl = strlen(nm);
                char *p = malloc(plen + 1 + nl + 1);
                memcpy(p, path, plen); p[plen] = '/'; memcpy(p + plen + 1, nm, nl + 1);
                if (*nsub == *capsub) {
                    *capsub = *capsub ? *capsub * 2 : 64;
                    *subs = realloc(*subs, *capsub * sizeof **subs);
                }
                (*subs)[(*nsub)++] = p;
            } else if (t == DT_REG) {
                if (xmode == X_WALK) { c->files++; continue; }
                if (stat_first) {
                    struct statx sx;
                    if (statx(dfd, nm, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_BLOCKS, &sx) < 0) { c->errors++; continue; }
                    if (sx.stx_blocks <= sectors_per_block) { c->files++; continue; }
                }
                int fd = openat(dfd, nm, OFLAGS);
                if (fd < 0) { c->errors++; continue; }
                account(fd, 0, b, c, path, nm);
                close(fd);
            } else {
                c->other++;
            }
        }
    }
    close(dfd);
}

static void *worker_main(void *arg)
{
    struct worker *w = arg;
    if (private_fds && unshare(CLONE_FILES) != 0) { perror("unshare"); exit(2); }
    struct fiemap_buf *b = malloc(sizeof *b);
    char **subs = NULL; size_t nsub = 0, capsub = 0;
    int finished = 0;
    char *p;
    while ((p = q_pop(finished)) != NULL) {
        nsub = 0;
        process_dir(p, b, &w->c, &subs, &nsub, &capsub);
        free(p);
        q_push_many(subs, nsub);
        finished = 1;
    }
    free(subs); free(b);
    return NULL;
}

/* ---------------- nftw mode --------------------------------------------- */

static struct counts NC;
static struct fiemap_buf *NB;

static int nftw_cb(const char *path, const struct stat *st, int type, struct FTW *ftw)
{
    (void)ftw;
    int is_dir = (type == FTW_D);
    if (!(is_dir || (type == FTW_F && S_ISREG(st->st_mode)))) {
        if (type == FTW_DNR || type == FTW_NS) NC.errors++; else NC.other++;
        return 0;
    }
    if (xmode == X_WALK) { if (is_dir) NC.dirs++; else NC.files++; return 0; }
    int fd = open(path, OFLAGS);
    if (fd < 0) { NC.errors++; return 0; }
    account(fd, is_dir, NB, &NC, path, NULL);
    close(fd);
    return 0;
}

int main(int argc, char **argv)
{
    int threads = 1, opt;
    const char *mode = "getdents";
    while ((opt = getopt(argc, argv, "t:m:x:vsu")) != -1) {
        switch (opt) {
        case 't': threads = atoi(optarg); break;
        case 'm': mode = optarg; break;
        case 'x': xmode = !strcmp(optarg, "walk") ? X_WALK : !strcmp(optarg, "open") ? X_OPEN : X_FIEMAP; break;
        case 'v': verbose = 1; break;
        case 's': stat_first = 1; break;
        case 'u': private_fds = 1; break;
        default: goto usage;
        }
    }
    if (optind >= argc || threads < 1 || (optind != argc - 1 && !strcmp(mode, "nftw"))) {
usage:
        fprintf(stderr, "usage: %s [-t THREADS] [-m getdents|nftw] [-x fiemap|open|walk] [-v] [-s] [-u] DIR [DIR...]\n"
                        "       (several DIRs: getdents mode only, all seeded into one queue)\n", argv[0]);
        return 2;
    }
    const char *root = argv[optind];
    { struct statfs sf; if (statfs(root, &sf) == 0 && sf.f_bsize >= 512) sectors_per_block = sf.f_bsize / 512; }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    struct counts tot = {0};
    if (!strcmp(mode, "nftw")) {
        NB = malloc(sizeof *NB);
        if (nftw(root, nftw_cb, 64, FTW_PHYS) != 0) { perror("nftw"); return 1; }
        tot = NC;
        threads = 1;
    } else {
        for (int a = optind; a < argc; a++) {
            char *r = strdup(argv[a]);
            size_t l = strlen(r);
            while (l > 1 && r[l - 1] == '/') r[--l] = 0;
            q_push_many(&r, 1);
        }
        struct worker *w = calloc(threads, sizeof *w);
        if (threads == 1) worker_main(&w[0]);
        else {
            for (int i = 0; i < threads; i++) pthread_create(&w[i].th, NULL, worker_main, &w[i]);
            for (int i = 0; i < threads; i++) pthread_join(w[i].th, NULL);
        }
        for (int i = 0; i < threads; i++) {
            tot.files += w[i].c.files; tot.dirs += w[i].c.dirs; tot.other += w[i].c.other;
            tot.frag_files += w[i].c.frag_files; tot.frag_dirs += w[i].c.frag_dirs;
            tot.extents += w[i].c.extents; tot.errors += w[i].c.errors;
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double s = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    unsigned long ent = tot.files + tot.dirs;
    fprintf(stderr,
            "mode=%s x=%s threads=%d files=%lu dirs=%lu other=%lu fragmented_files=%lu "
            "fragmented_dirs=%lu extents=%lu errors=%lu elapsed=%.4fs entries_per_s=%.0f us_per_entry=%.3f\n",
            mode, xmode == X_WALK ? "walk" : xmode == X_OPEN ? "open" : "fiemap", threads,
            tot.files, tot.dirs, tot.other, tot.frag_files, tot.frag_dirs, tot.extents,
            tot.errors, s, ent / s, s * 1e6 / (ent ? ent : 1));
    return tot.errors ? 1 : 0;
}
