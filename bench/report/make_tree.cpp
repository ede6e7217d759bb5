// SPDX-License-Identifier: GPL-2.0-or-later
// Fills an empty, freshly made file system with the project's benchmark tree (bench/common):
// FILES files in about FOLDERS folders, three or four levels deep, 3 % of them fragmented and
// 1 % sparse. The same numbers make the same tree.
//
//   tessaly-bench-tree ROOT FILES FOLDERS

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "bench/common/bench_tree.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tessaly-bench-tree ROOT FILES FOLDERS\n");
        return 2;
    }
    try {
        auto files = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
        auto folders = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
        tessaly::bench::BenchTreeStats made = tessaly::bench::MakeBenchTree(argv[1], files, folders, 3.0, 1.0);
        std::printf("%u folders below the root, %u files, %u fragmented, %u sparse, %u levels\n", made.folders,
                    made.files, made.fragmented, made.sparse, made.maxDepth);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessaly-bench-tree: %s\n", e.what());
        return 1;
    }
    return 0;
}
