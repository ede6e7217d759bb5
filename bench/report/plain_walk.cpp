// SPDX-License-Identifier: GPL-2.0-or-later
// tessaly-plain-walk [--threads N] FOLDER: the plain walk on its own, for the side-by-side
// benchmark; prints the number of files and folders mapped.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/common/plain_walk.h"

// Maps one folder tree with PlainWalk on the requested number of threads and prints the totals;
// exit status 2 means that no folder was named, 1 that the named one cannot be examined or is not
// a folder.
int main(int argc, char** argv) {
    unsigned threads = 1;
    const char* folder = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            // The ++i steps over the number, so that it is not taken for the folder. atoi gives 0
            // for a word, which max raises to 1, as it does a negative number.
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else {
            folder = argv[i];
        }
    }
    if (!folder) {
        std::fprintf(stderr, "usage: tessaly-plain-walk [--threads N] FOLDER\n");
        return 2;
    }
    struct stat status {};
    if (stat(folder, &status) != 0) {
        std::fprintf(stderr, "tessaly-plain-walk: %s: %s\n", folder, std::strerror(errno));
        return 1;
    }
    if (!S_ISDIR(status.st_mode)) {
        std::fprintf(stderr, "tessaly-plain-walk: %s: not a folder\n", folder);
        return 1;
    }
    const tessaly::bench::PlainWalkTotals walk = tessaly::bench::PlainWalk(folder, threads);
    std::printf("%llu files, %llu folders\n", static_cast<unsigned long long>(walk.files),
                static_cast<unsigned long long>(walk.folders));
    return 0;
}
