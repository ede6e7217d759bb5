// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include "engine/run_strip.h"

namespace tessaly {
namespace {

// Checks how a file's extents are reduced to a row of pixel columns, along the file's own cluster
// numbers with LogicalStrip and along the volume's with VolumeStrip. Runs are built by Real and
// Hole, and the columns are compared as the text Draw makes of them, with run counts and exact
// coverage beside it. Real takes its cluster count from its bounds, so 5 to 10 gives 5, while Hole
// has LCN -1 and no clusters. The flag set by hand on a run marks the start of a new piece.
Extent Real(int64_t start, int64_t end, int64_t lcn, bool fragmented = false) {
    return {start, end, lcn, static_cast<uint64_t>(end - start), false, fragmented};
}
Extent Hole(int64_t start, int64_t end) { return {start, end, -1, 0, true, false}; }

// What a column shows: R real, V virtual, . nothing; '|' before it where a piece starts.
std::string Draw(const std::vector<StripColumn>& columns) {
    std::string text;
    for (const StripColumn& column : columns) {
        if (column.pieceStart) text += '|';
        text += column.Empty() ? '.' : column.MostlyReal() ? 'R' : 'V';
    }
    return text;
}

struct LogicalCase {
    const char* what;
    ExtentList runs;
    int width;
    std::string drawn;
    std::vector<uint32_t> runsPerColumn;
};

TEST(RunStrip, LogicalColumnsAddUpTheirRuns) {
    // In the first case 1000 clusters over 10 columns give 100 each, so column 0 holds both short
    // runs and 90 clusters of the third. Two pieces start there, yet it gets a single bar.
    const LogicalCase cases[] = {
        {"three runs on one pixel, then one run over nine",
         {Real(0, 5, 100), Real(5, 10, 900, true), Real(10, 1000, 905)},
         10,
         "|RRRRRRRRRR",
         {3, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"one run over many pixels", {Real(0, 100, 7)}, 4, "|RRRR", {1, 1, 1, 1}},
        {"a hole between two pieces", {Real(0, 10, 50), Hole(10, 20), Real(20, 30, 90, true)}, 3, "|RV|R", {1, 1, 1}},
        {"a virtual tail shorter than a pixel loses to the real run",
         {Real(0, 99, 5), Hole(99, 100)},
         2,
         "|RR",
         {1, 2}},
        {"fewer clusters than pixels", {Real(0, 1, 5), Hole(1, 2)}, 4, "|RRVV", {1, 1, 1, 1}},
        {"a logical range that does not start at zero", {Real(10, 20, 5), Real(20, 30, 50, true)}, 2, "|R|R", {1, 1}},
        {"no runs", {}, 3, "...", {0, 0, 0}},
    };
    for (const LogicalCase& c : cases) {
        const std::vector<StripColumn> columns = LogicalStrip(c.runs, c.width);
        EXPECT_EQ(Draw(columns), c.drawn) << c.what;
        std::vector<uint32_t> counts;
        for (const StripColumn& column : columns) counts.push_back(column.runs);
        EXPECT_EQ(counts, c.runsPerColumn) << c.what;
    }
}

TEST(RunStrip, CoverageIsExactAcrossPixelBorders) {
    // 3 clusters over 2 pixels: the middle cluster is split half and half.
    const ExtentList runs{Real(0, 1, 10), Hole(1, 2), Real(2, 3, 40, true)};
    const std::vector<StripColumn> columns = LogicalStrip(runs, 2);
    ASSERT_EQ(columns.size(), 2u);
    // In units of 1/width clusters: each column holds 3 clusters' worth, 2 units per cluster.
    EXPECT_EQ(columns[0].real, 2u);
    EXPECT_EQ(columns[0].virt, 1u);
    EXPECT_EQ(columns[1].virt, 1u);
    EXPECT_EQ(columns[1].real, 2u);
    // The column begins halfway through the hole, so its first run is the hole, although most of
    // it is real.
    EXPECT_EQ(columns[1].firstRun, 1);
}

TEST(RunStrip, RunUnderAColumn) {
    const ExtentList runs{Real(0, 5, 100), Real(5, 10, 900, true), Hole(10, 40), Real(40, 100, 905, true)};
    // The run under the middle of the column wins. At width 1 that is cluster 50 of 100, in run 3,
    // and a column outside the strip gives -1.
    const struct {
        int width, x, run;
    } cases[] = {
        {100, 0, 0},  {100, 4, 0},   {100, 5, 1},    {100, 9, 1}, {100, 10, 2},
        {100, 39, 2}, {100, 40, 3},  {100, 99, 3},   {10, 0, 1},  // the middle of [0, 10) is cluster 5: the second run
        {1, 0, 3},    {100, -1, -1}, {100, 100, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunAtLogicalColumn(runs, c.width, c.x), c.run) << "width " << c.width << " x " << c.x;
    }
    EXPECT_EQ(RunAtLogicalColumn({}, 10, 3), -1);
}

TEST(RunStrip, VolumeColumnsPlaceThePieces) {
    // Each column stands for 10 clusters of the volume. LCN 5 to 15 touches columns 0 and 1, 80 to
    // 85 and 85 to 108 fall in 8 and 9, and the hole is drawn nowhere.
    const ExtentList runs{Real(0, 10, 5), Hole(10, 12), Real(12, 17, 80, true), Real(17, 40, 85)};
    const std::vector<StripColumn> columns = VolumeStrip(runs, 100, 10);
    EXPECT_EQ(Draw(columns), "|RR......|RR") << "the run past the volume's end is cut there";
    EXPECT_EQ(columns[8].firstRun, 2);
    EXPECT_EQ(columns[8].runs, 2u) << "two runs of one piece share the column";
    EXPECT_EQ(columns[9].firstRun, 3);
    // The last run ends at 85 + 23 = 108, beyond the 100 clusters drawn above.
    EXPECT_EQ(ClustersSpanned(runs), 108u);
    EXPECT_EQ(Draw(VolumeStrip(runs, 0, 4)), "....");
}

}  // namespace
}  // namespace tessaly
