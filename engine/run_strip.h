// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A run list as a strip of pixel columns: the runs that fall on one column are added up there,
// so drawing costs one step per column whatever the number of runs.

#include <cstdint>
#include <vector>

#include "engine/extents.h"

namespace tessaly {

struct StripColumn {
    // Coverage in 1/width clusters, so a column narrower than a cluster still counts exactly.
    uint64_t real = 0;        // by runs with clusters
    uint64_t virt = 0;        // by runs without (holes, unwritten or compressed tails)
    bool pieceStart = false;  // a real run that does not continue the one before begins here
    int32_t firstRun = -1;    // the first run that falls on the column, -1 for none
    uint32_t runs = 0;        // how many runs fall on it

    [[nodiscard]] bool Empty() const { return real == 0 && virt == 0; }
    [[nodiscard]] bool MostlyReal() const { return real >= virt && real != 0; }
};

// The file's logical range, from the first run's start to the last run's end, over width columns.
[[nodiscard]] std::vector<StripColumn> LogicalStrip(const ExtentList& runs, int width);

// The volume's clusters [0, volumeClusters) over width columns, with the file's real runs placed
// at their physical start; runs beyond the end are left out.
[[nodiscard]] std::vector<StripColumn> VolumeStrip(const ExtentList& runs, uint64_t volumeClusters, int width);

// Both strips in one pass over the runs.
struct BothStrips {
    std::vector<StripColumn> file;
    std::vector<StripColumn> volume;
};
[[nodiscard]] BothStrips Strips(const ExtentList& runs, uint64_t volumeClusters, int width);

// The run whose logical range holds the middle of column x; -1 when none does.
[[nodiscard]] int RunAtLogicalColumn(const ExtentList& runs, int width, int x);

// The clusters a volume strip spans when the volume's size is unknown: up to the file's last
// physical cluster.
[[nodiscard]] uint64_t ClustersSpanned(const ExtentList& runs);

}  // namespace tessaly
