// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/run_strip.h"

#include <algorithm>

namespace tessaly {

namespace {
using Wide = unsigned __int128;

// Adds [start, end) of a range of total clusters, scaled by width, to the columns it covers.
// Column c holds the scaled positions [c * total, (c + 1) * total).
void Place(std::vector<StripColumn>& columns, uint64_t total, uint64_t start, uint64_t end, bool isVirtual,
           bool pieceStart, int run) {
    if (total == 0 || start >= end) return;
    const uint64_t width = columns.size();
    const Wide from = Wide(start) * width;
    const Wide to = Wide(end) * width;
    const uint64_t first = static_cast<uint64_t>(from / total);
    const uint64_t last = std::min<uint64_t>(static_cast<uint64_t>((to - 1) / total), width - 1);
    for (uint64_t c = first; c <= last; ++c) {
        const Wide lo = std::max<Wide>(from, Wide(c) * total);
        const Wide hi = std::min<Wide>(to, Wide(c + 1) * total);
        StripColumn& column = columns[c];
        const auto covered = static_cast<uint64_t>(hi - lo);
        (isVirtual ? column.virt : column.real) += covered;
        if (column.firstRun < 0) column.firstRun = run;
        ++column.runs;
        if (c == first && pieceStart) column.pieceStart = true;
    }
}

bool StartsPiece(const ExtentList& runs, size_t i, bool& seenReal) {
    if (runs[i].isVirtual) return false;
    const bool starts = !seenReal || runs[i].isFragmented;
    seenReal = true;
    return starts;
}
}  // namespace

std::vector<StripColumn> LogicalStrip(const ExtentList& runs, int width) {
    std::vector<StripColumn> columns(static_cast<size_t>(std::max(width, 0)));
    if (runs.empty() || columns.empty()) return columns;
    const int64_t origin = runs.front().startVcn;
    const int64_t end = runs.back().endVcn;
    if (end <= origin) return columns;
    const auto total = static_cast<uint64_t>(end - origin);
    bool seenReal = false;
    for (size_t i = 0; i < runs.size(); ++i) {
        const Extent& run = runs[i];
        const bool piece = StartsPiece(runs, i, seenReal);
        if (run.endVcn <= run.startVcn || run.startVcn < origin) continue;
        Place(columns, total, static_cast<uint64_t>(run.startVcn - origin), static_cast<uint64_t>(run.endVcn - origin),
              run.isVirtual, piece, static_cast<int>(i));
    }
    return columns;
}

std::vector<StripColumn> VolumeStrip(const ExtentList& runs, uint64_t volumeClusters, int width) {
    std::vector<StripColumn> columns(static_cast<size_t>(std::max(width, 0)));
    if (columns.empty() || volumeClusters == 0) return columns;
    bool seenReal = false;
    for (size_t i = 0; i < runs.size(); ++i) {
        const Extent& run = runs[i];
        const bool piece = StartsPiece(runs, i, seenReal);
        if (run.isVirtual || run.lcn < 0 || run.endVcn <= run.startVcn) continue;
        const auto start = static_cast<uint64_t>(run.lcn);
        if (start >= volumeClusters) continue;
        const uint64_t end = std::min(volumeClusters, start + static_cast<uint64_t>(run.endVcn - run.startVcn));
        Place(columns, volumeClusters, start, end, false, piece, static_cast<int>(i));
    }
    return columns;
}

int RunAtLogicalColumn(const ExtentList& runs, int width, int x) {
    if (runs.empty() || width <= 0 || x < 0 || x >= width) return -1;
    const int64_t origin = runs.front().startVcn;
    const int64_t end = runs.back().endVcn;
    if (end <= origin) return -1;
    // The column's middle, as a scaled position: (x + 1/2) * total / width.
    const Wide total = static_cast<uint64_t>(end - origin);
    const Wide scaled = (Wide(2 * x + 1) * total) / (2 * Wide(width));
    const int64_t vcn = origin + static_cast<int64_t>(scaled);
    const auto after = std::upper_bound(runs.begin(), runs.end(), vcn,
                                        [](int64_t value, const Extent& run) { return value < run.startVcn; });
    if (after == runs.begin()) return -1;
    const auto run = after - 1;
    return vcn < run->endVcn ? static_cast<int>(run - runs.begin()) : -1;
}

uint64_t ClustersSpanned(const ExtentList& runs) {
    uint64_t end = 0;
    for (const Extent& run : runs) {
        if (run.isVirtual || run.lcn < 0 || run.endVcn <= run.startVcn) continue;
        end = std::max(end, static_cast<uint64_t>(run.lcn) + static_cast<uint64_t>(run.endVcn - run.startVcn));
    }
    return end;
}

}  // namespace tessaly
