// SPDX-License-Identifier: GPL-2.0-or-later
// Fills an empty, freshly made file system with the project's benchmark tree (bench/common):
// FILES files in about FOLDERS folders, three or four levels deep, 3 % of them fragmented and
// 1 % sparse, the others sized as SIZES says (spread: 1-64 KiB; system: as on a system's /usr,
// two thirds in one block). The same arguments make the same tree.
//
//   tessaly-bench-tree ROOT FILES FOLDERS [spread|system]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "bench/common/bench_tree.h"

int main(int argc, char** argv) {
    using tessaly::bench::FileSizes;
    const bool sizesGiven = argc == 5;
    if ((argc != 4 && !sizesGiven) ||
        (sizesGiven && std::strcmp(argv[4], "spread") != 0 && std::strcmp(argv[4], "system") != 0)) {
        std::fprintf(stderr, "usage: tessaly-bench-tree ROOT FILES FOLDERS [spread|system]\n");
        return 2;
    }
    const FileSizes sizes =
        sizesGiven && std::strcmp(argv[4], "system") == 0 ? FileSizes::kSystemLike : FileSizes::kSpread;
    try {
        auto files = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
        auto folders = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
        tessaly::bench::BenchTreeStats made = tessaly::bench::MakeBenchTree(argv[1], files, folders, 3.0, 1.0, sizes);
        std::printf("%u folders below the root, %u files, %u fragmented, %u sparse, %u levels\n", made.folders,
                    made.files, made.fragmented, made.sparse, made.maxDepth);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessaly-bench-tree: %s\n", e.what());
        return 1;
    }
    return 0;
}
