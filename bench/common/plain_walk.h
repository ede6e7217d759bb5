// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The least any tool must do to know every entry's extents: open, map (FIEMAP with room for
// 5,120 extents, continued until the last one) and close each file and folder, listing each
// folder once, on one mount. The yardstick of the benchmarks; it keeps nothing.

#include <cstdint>
#include <string>

namespace tessaly::bench {

struct PlainWalkTotals {
    uint64_t files = 0;
    uint64_t folders = 0;          // below the root
    uint64_t fragmentedFiles = 0;  // in more than one piece, as filefrag counts pieces
    uint64_t fragmentedFolders = 0;
    [[nodiscard]] uint64_t entries() const { return files + folders; }
    [[nodiscard]] uint64_t fragmented() const { return fragmentedFiles + fragmentedFolders; }
};

// threads folders are listed and mapped at once; totals are the same for any number.
PlainWalkTotals PlainWalk(const std::string& root, unsigned threads = 1);

}  // namespace tessaly::bench
