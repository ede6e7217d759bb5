// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/run_strip.h"

#include <algorithm>

namespace tessaly {

namespace {
using Wide = unsigned __int128;

// Adds [start, end) of a range of total clusters, scaled by width, to the columns it covers.
// Column c holds the scaled positions [c * total, (c + 1) * total). hint is the column where the
// previous run ended: runs mostly follow each other, so the column is found by stepping on from
// there, and a division is needed only for a jump.
template <typename Number>
void Place(std::vector<StripColumn>& columns, Number total, Number start, Number end, bool isVirtual, bool pieceStart,
           int run, uint64_t& hint) {
    if (total == 0 || start >= end) return;
    const uint64_t width = columns.size();
    const Number from = start * width;
    const Number to = end * width;
    uint64_t c = hint < width ? hint : 0;
    if (from < Number(c) * total || from >= Number(c + 8) * total) {
        c = static_cast<uint64_t>(from / total);
    } else {
        while (from >= Number(c + 1) * total) ++c;
    }
    const uint64_t first = c;
    for (; c < width && Number(c) * total < to; ++c) {
        const Number lo = std::max<Number>(from, Number(c) * total);
        const Number hi = std::min<Number>(to, Number(c + 1) * total);
        StripColumn& column = columns[c];
        const auto covered = static_cast<uint64_t>(hi - lo);
        (isVirtual ? column.virt : column.real) += covered;
        if (column.firstRun < 0) column.firstRun = run;
        ++column.runs;
        if (c == first && pieceStart) column.pieceStart = true;
    }
    hint = c == 0 ? 0 : c - 1;
}

// 64-bit arithmetic whenever the scaled positions fit, which is every volume below 2^64 / width
// clusters; 128-bit beyond.
bool Fits64(const std::vector<StripColumn>& columns, uint64_t total) {
    return total <= UINT64_MAX / std::max<uint64_t>(columns.size(), 1);
}

void PlaceRun(std::vector<StripColumn>& columns, uint64_t total, uint64_t start, uint64_t end, bool isVirtual,
              bool pieceStart, int run, uint64_t& hint, bool fits64) {
    if (fits64) {
        Place<uint64_t>(columns, total, start, end, isVirtual, pieceStart, run, hint);
    } else {
        Place<Wide>(columns, total, start, end, isVirtual, pieceStart, run, hint);
    }
}

bool StartsPiece(const ExtentList& runs, size_t i, bool& seenReal) {
    if (runs[i].isVirtual) return false;
    const bool starts = !seenReal || runs[i].isFragmented;
    seenReal = true;
    return starts;
}
}  // namespace

BothStrips Strips(const ExtentList& runs, uint64_t volumeClusters, int width) {
    // One pass over the runs for both strips: with a million runs, reading them is the cost.
    BothStrips strips;
    strips.file.resize(static_cast<size_t>(std::max(width, 0)));
    strips.volume.resize(strips.file.size());
    if (runs.empty() || strips.file.empty()) return strips;
    const int64_t origin = runs.front().startVcn;
    const int64_t end = runs.back().endVcn;
    const uint64_t total = end > origin ? static_cast<uint64_t>(end - origin) : 0;
    const bool fileFits = Fits64(strips.file, total);
    const bool volumeFits = Fits64(strips.volume, volumeClusters);
    bool seenReal = false;
    uint64_t fileHint = 0;
    uint64_t volumeHint = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const Extent& run = runs[i];
        const bool piece = StartsPiece(runs, i, seenReal);
        if (run.endVcn <= run.startVcn) continue;
        if (total != 0 && run.startVcn >= origin) {
            PlaceRun(strips.file, total, static_cast<uint64_t>(run.startVcn - origin),
                     static_cast<uint64_t>(run.endVcn - origin), run.isVirtual, piece, static_cast<int>(i), fileHint,
                     fileFits);
        }
        if (run.isVirtual || run.lcn < 0 || volumeClusters == 0) continue;
        const auto start = static_cast<uint64_t>(run.lcn);
        if (start >= volumeClusters) continue;
        const uint64_t stop = std::min(volumeClusters, start + static_cast<uint64_t>(run.endVcn - run.startVcn));
        PlaceRun(strips.volume, volumeClusters, start, stop, false, piece, static_cast<int>(i), volumeHint, volumeFits);
    }
    return strips;
}

std::vector<StripColumn> LogicalStrip(const ExtentList& runs, int width) { return Strips(runs, 0, width).file; }

std::vector<StripColumn> VolumeStrip(const ExtentList& runs, uint64_t volumeClusters, int width) {
    return Strips(runs, volumeClusters, width).volume;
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
