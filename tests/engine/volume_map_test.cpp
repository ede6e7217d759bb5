// SPDX-License-Identifier: GPL-2.0-or-later
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <tuple>

#include "engine/extents.h"
#include "engine/volume_map.h"
#include "support/loopfs.h"
#include "platform/space_map.h"
#include "text/map_legend.h"

namespace tessaly {
namespace {

using testing::LoopFs;

// The first two numbers are the range within the file, end exclusive; the third is the first block
// on disk. The map places an entry by the disk block alone, so Real(0, 1, 6) marks block 6.
Extent Real(int64_t start, int64_t end, int64_t lcn) {
    return {start, end, lcn, static_cast<uint64_t>(end - start), false, false};
}

// One letter per cell: . unknown, f free, m metadata, d other data, F fragmented entry.
std::string Draw(const VolumeMapModel& model) {
    std::string text;
    // The string is indexed by the numeric value of the kind, so its letters must stay in the
    // order of the MapKind enumerators. Reordering those would change every drawn expectation.
    for (uint32_t cell = 0; cell < model.Cells(); ++cell) text += ".fmdF"[static_cast<int>(model.CellKind(cell))];
    return text;
}

TEST(VolumeMap, CellsOfEqualSizeAndAPartialLastOne) {
    const struct {
        uint64_t blocks;
        uint32_t maxCells;
        uint32_t cells;
        uint64_t perCell, lastStart, lastEnd;
    } cases[] = {
        {10, 4, 4, 3, 9, 10},
        {12, 4, 4, 3, 9, 12},
        {3, 8, 3, 1, 2, 3},
        {1ull << 28, 65536, 65536, 4096, (1ull << 28) - 4096, 1ull << 28},
        {(1ull << 28) + 1, 65536, 65521, 4097, 65520ull * 4097, (1ull << 28) + 1},
    };
    for (const auto& c : cases) {
        const VolumeMapModel model(c.blocks, 4096, c.maxCells, MapSource::Kernel);
        EXPECT_EQ(model.Cells(), c.cells) << c.blocks;
        EXPECT_EQ(model.BlocksPerCell(), c.perCell) << c.blocks;
        EXPECT_EQ(model.CellStart(model.Cells() - 1), c.lastStart) << c.blocks;
        EXPECT_EQ(model.CellEnd(model.Cells() - 1), c.lastEnd) << c.blocks;
    }
}

TEST(VolumeMap, KernelLayoutWithTheFragmentedEntriesOnTop) {
    // The second number passed to Add is a length, not an end.
    VolumeMapModel model(10, 4096, 4, MapSource::Kernel);  // cells [0,3) [3,6) [6,9) [9,10)
    model.Add(MapKind::Metadata, 0, 2);
    model.Add(MapKind::OtherData, 2, 5);  // [2,7)
    model.Add(MapKind::Free, 7, 3);
    model.AddEntry({Real(0, 1, 6)}, 0);  // block 6 is a fragmented entry's, reported as data too
    // Cell 2 holds one block of the entry and two free ones, yet draws F: a fragmented entry shows
    // even where it is outnumbered. Cell 0 goes by majority, two metadata blocks against one of
    // data.
    EXPECT_EQ(Draw(model), "mdFf");
    EXPECT_EQ(model.CellBlocks(2, MapKind::OtherData), 0u) << "the entry's block is not counted twice";
    EXPECT_EQ(model.CellBlocks(2, MapKind::Free), 2u);
    EXPECT_EQ(model.CellBlocks(3, MapKind::Free), 1u) << "the last cell holds one block";
    EXPECT_EQ(model.Blocks(MapKind::Free), 3u);
    EXPECT_EQ(model.Blocks(MapKind::Fragmented), 1u);
    // A cell returns the index that was given to AddEntry, or -1 when no entry touches it.
    EXPECT_EQ(model.CellEntry(2), 0);
    EXPECT_EQ(model.CellEntry(1), -1);
    const MapLegend legend = LegendFigures(model);
    EXPECT_EQ(legend.blockSize, "4,096");
    EXPECT_EQ(legend.blocks, "10");
}

// A cell is drawn by the share of it that fragmented data holds: one scattered block among free
// ones is no cell full of fragmented data.
TEST(VolumeMap, CellColorShowsTheShareOfFragmentedData) {
    VolumeMapModel model(40, 4096, 4, MapSource::Kernel);  // cells of ten blocks
    model.Add(MapKind::OtherData, 10, 10);
    model.AddEntry({Real(0, 1, 3), Real(1, 11, 10), Real(11, 16, 20)}, 0);
    const auto red = [](MapColor c) { return static_cast<int>(c.red) - (c.green + c.blue) / 2; };
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const MapColor free = KindColor(MapKind::Free, dark);
        const MapColor fragmented = KindColor(MapKind::Fragmented, dark);
        const MapColor one = CellColor(model, 0, dark), full = CellColor(model, 1, dark),
                       half = CellColor(model, 2, dark), none = CellColor(model, 3, dark);
        EXPECT_EQ(std::tie(full.red, full.green, full.blue),
                  std::tie(fragmented.red, fragmented.green, fragmented.blue));
        EXPECT_EQ(std::tie(none.red, none.green, none.blue), std::tie(free.red, free.green, free.blue));
        EXPECT_GT(red(one), red(free)) << "one scattered block stays in sight";
        EXPECT_LT(red(one), red(half));
        EXPECT_LT(red(half), red(full));
    }
}

TEST(VolumeMap, ReadInSeveralChunksGivesTheSameCells) {
    // The same layout reported as one record per range and as pieces that end inside cells.
    VolumeMapModel whole(100, 4096, 7, MapSource::Kernel);
    whole.Add(MapKind::Metadata, 0, 9);
    whole.Add(MapKind::OtherData, 9, 60);
    VolumeMapModel pieces(100, 4096, 7, MapSource::Kernel);
    for (uint64_t start = 0; start < 9; start += 4)
        pieces.Add(MapKind::Metadata, start, std::min<uint64_t>(4, 9 - start));
    for (uint64_t start = 9; start < 69; start += 13)
        pieces.Add(MapKind::OtherData, start, std::min<uint64_t>(13, 69 - start));
    ASSERT_EQ(whole.Cells(), pieces.Cells());
    for (uint32_t cell = 0; cell < whole.Cells(); ++cell) {
        for (MapKind kind : {MapKind::Free, MapKind::Metadata, MapKind::OtherData}) {
            EXPECT_EQ(whole.CellBlocks(cell, kind), pieces.CellBlocks(cell, kind)) << "cell " << cell;
        }
    }
    EXPECT_EQ(Draw(whole), "mddddff");
}

// Without a kernel layout, blocks nobody reported stay unknown instead of free. Cells hold two
// blocks here: the entry fills cell 1 and takes block 7, half of cell 3.
TEST(VolumeMap, WithoutTheKernelOnlyTheEntriesAreKnown) {
    VolumeMapModel model(8, 4096, 4, MapSource::Analysis);
    model.AddEntry({Real(0, 2, 2), Real(2, 3, 7)}, 4);
    model.Add(MapKind::OtherData, 100, 5);  // beyond the end: ignored
    // This sets only the total. Where the free blocks lie is not known, so cell 0 still has two
    // unknown ones.
    model.SetFreeBlocks(5);
    EXPECT_EQ(Draw(model), ".F.F");
    EXPECT_EQ(model.CellEntry(1), 4);
    EXPECT_EQ(model.CellBlocks(0, MapKind::Unknown), 2u);
    EXPECT_EQ(model.Blocks(MapKind::Free), 5u) << "the file system's own count";
    EXPECT_EQ(model.Blocks(MapKind::Fragmented), 3u);
}

// Every name of a hard-linked file has the same runs, and a reflinked copy shares some: each
// entry still marks its cells, but a block counts once, so free space is what nobody holds.
TEST(VolumeMap, BlocksSeveralEntriesHoldCountOnce) {
    FileRecord file, link, copy;
    file.extents = {Real(0, 3, 10), Real(3, 5, 20)};
    link.extents = file.extents;
    copy.extents = {Real(0, 4, 18), Real(4, 5, 2)};         // blocks 18..21, overlapping 20..21, and block 2
    VolumeMapModel model(30, 4096, 10, MapSource::Kernel);  // cells of 3 blocks
    model.Add(MapKind::OtherData, 0, 30);
    model.AddEntries({&file, &link, &copy});
    EXPECT_EQ(model.Blocks(MapKind::Fragmented), 8u) << "10..12, 18..21, 2";
    EXPECT_EQ(model.Blocks(MapKind::Free), 0u);
    EXPECT_EQ(model.CellBlocks(6, MapKind::Fragmented), 3u) << "blocks 18..20";
    EXPECT_EQ(model.CellEntry(3), 0) << "the first entry that lies in the cell";
    EXPECT_EQ(model.CellEntry(0), 2);
    EXPECT_EQ(model.CellEntry(6), 0);
    EXPECT_EQ(model.CellEntry(2), -1);
}

// The legend of a real volume with one fragmented file of 300 blocks under four names: its
// blocks count once, and free space is what the kernel's map leaves free. The volume is read-only
// meanwhile, so the two maps read the same layout.
TEST(VolumeMapRealFs, HardLinksCountTheirBlocksOnce) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make("ext4", 64, {"-b", "4096"}, "", &why);
    ASSERT_TRUE(fs) << why;
    ASSERT_TRUE(testing::MakeFragmentedFile(fs->path("frag"), 30, 4096, 10));
    for (const char* name : {"link1", "link2", "link3"}) {
        ASSERT_EQ(link(fs->path("frag").c_str(), fs->path(name).c_str()), 0);
    }
    testing::SyncFile(fs->path("frag"));
    fs->Remount("ro");
    std::vector<FileRecord> records(4);
    const char* names[] = {"frag", "link1", "link2", "link3"};
    std::vector<const FileRecord*> entries;
    for (size_t i = 0; i < records.size(); ++i) {
        uint64_t fragments = 0, total = 0, allocated = 0;
        ASSERT_TRUE(QueryFileExtents(fs->path(names[i]), fragments, total, allocated, records[i].extents));
        ASSERT_EQ(allocated, 300u);
        entries.push_back(&records[i]);
    }
    const int fd = open(fs->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const VolumeMap map = BuildVolumeMapAt(fd, entries, 4096);
    const VolumeMap bare = BuildVolumeMapAt(fd, {}, 4096);
    close(fd);
    ASSERT_EQ(map.kernelError, 0);
    EXPECT_EQ(map.model->Blocks(MapKind::Fragmented), 300u);
    EXPECT_EQ(LegendFigures(*map.model).fragmented, "300");
    EXPECT_EQ(map.model->Blocks(MapKind::Free), bare.model->Blocks(MapKind::Free));
}

// The kernel's layout of a real file system, read whole and a few records at a time.
TEST(VolumeMapRealFs, KernelMapInChunksMatchesOneRead) {
    TESSALY_REQUIRE_ROOT();
    for (const std::string type : {"ext4", "xfs"}) {
        std::string why;
        // xfs names the owners of its metadata only with its reverse-mapping tree.
        const std::vector<std::string> options =
            type == "xfs" ? std::vector<std::string>{"-m", "rmapbt=1"} : std::vector<std::string>{};
        auto fs = LoopFs::Make(type, 300, options, "", &why);
        if (!fs) {
            ADD_FAILURE() << type << ": " << why;
            continue;
        }
        ASSERT_TRUE(testing::MakeFragmentedFile(fs->path("pieces"), 40));
        ASSERT_TRUE(testing::MakeContiguousFile(fs->path("plain"), 8 << 20));
        testing::SyncFile(fs->path("plain"));
        // xfs frees a deleted file's blocks in the background, so two reads of a writable volume
        // may differ by what it freed between them; read-only, the layout stays as it is.
        fs->Remount("ro");
        struct statvfs frozen {};
        ASSERT_EQ(statvfs(fs->root().c_str(), &frozen), 0);
        ASSERT_TRUE(frozen.f_flag & ST_RDONLY) << type << ": the volume could not be made read-only";
        const int fd = open(fs->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const VolumeMap once = BuildVolumeMapAt(fd, {}, 500, 4096);
        const VolumeMap chunks = BuildVolumeMapAt(fd, {}, 500, 3);
        const FreeSpace free = FreeSpaceOf(fd);
        close(fd);
        // The free pieces of the same read, whatever the chunks.
        EXPECT_EQ(once.free.pieces, free.pieces) << type;
        EXPECT_EQ(once.free.largest, free.largest) << type;
        EXPECT_EQ(chunks.free.pieces, free.pieces) << type;
        EXPECT_EQ(chunks.free.piecesBySize, free.piecesBySize) << type;
        ASSERT_EQ(once.kernelError, 0) << type;
        ASSERT_EQ(chunks.kernelError, 0) << type;
        EXPECT_EQ(once.model->Source(), MapSource::Kernel);
        EXPECT_EQ(Draw(*once.model), Draw(*chunks.model)) << type;
        EXPECT_EQ(once.model->Blocks(MapKind::Free), chunks.model->Blocks(MapKind::Free)) << type;
        EXPECT_GT(once.model->Blocks(MapKind::Metadata), 0u) << type;
        EXPECT_GE(once.model->Blocks(MapKind::OtherData), (8u << 20) / once.model->BlockSize()) << type;
        // statvfs's free count leaves out what the file system reserves, so it can only be less.
        struct statvfs info {};
        ASSERT_EQ(statvfs(fs->root().c_str(), &info), 0);
        EXPECT_GE(once.model->Blocks(MapKind::Free) * 1.0, info.f_bfree * 0.9) << type;
        EXPECT_EQ(once.model->TotalBlocks(), 300ull * 1024 * 1024 / once.model->BlockSize()) << type;
    }
}

// What `btrfs filesystem df -b` says is used, in bytes: data, and metadata with system.
bool UsedByBtrfs(const std::string& root, uint64_t& data, uint64_t& metadata) {
    data = metadata = 0;
    std::FILE* out = popen(("btrfs filesystem df -b '" + root + "' 2>/dev/null").c_str(), "re");
    if (!out) return false;
    char line[256];
    bool seen = false;
    const std::regex pattern(R"(^(Data|System|Metadata), [^:]+: total=\d+, used=(\d+))");
    while (std::fgets(line, sizeof line, out)) {
        std::cmatch match;
        if (!std::regex_search(line, match, pattern)) continue;
        (match[1] == "Data" ? data : metadata) += std::stoull(match[2]);
        seen = true;
    }
    return pclose(out) == 0 && seen;
}

// A btrfs volume as root is drawn from its trees: no cell is left unknown, and what the map calls
// used and free is what btrfs itself reports. As an ordinary user the trees are refused and only
// the fragmented entries are drawn, as before.
TEST(VolumeMapRealFs, BtrfsIsDrawnFromItsTrees) {
    TESSALY_REQUIRE_ROOT();
    if (!testing::HasTool("btrfs")) GTEST_SKIP() << "no btrfs tool";
    std::string why;
    auto fs = LoopFs::Make("btrfs", 300, {}, "", &why);
    ASSERT_TRUE(fs) << why;
    ASSERT_TRUE(testing::MakeFragmentedFile(fs->path("pieces"), 40));
    ASSERT_TRUE(testing::MakeContiguousFile(fs->path("plain"), 64 << 20));
    testing::SyncFile(fs->path("plain"));
    fs->Remount("ro");
    FileRecord pieces;
    uint64_t fragments = 0, total = 0, allocated = 0;
    ASSERT_TRUE(QueryFileExtents(fs->path("pieces"), fragments, total, allocated, pieces.extents));
    const int fd = open(fs->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const VolumeMap map = BuildVolumeMapAt(fd, {&pieces}, 500);
    VolumeMap asUser;
    {
        ASSERT_EQ(seteuid(65534), 0);
        asUser = BuildVolumeMapAt(fd, {&pieces}, 500);
        if (seteuid(0) != 0) std::abort();  // the rest of the suite needs root back
    }
    close(fd);
    ASSERT_EQ(map.kernelError, 0);
    const VolumeMapModel& model = *map.model;
    ASSERT_EQ(model.Source(), MapSource::Kernel);
    const std::string drawn = Draw(model);
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '.'), 0) << drawn;
    EXPECT_GT(std::count(drawn.begin(), drawn.end(), 'd'), 0) << drawn;
    EXPECT_GT(std::count(drawn.begin(), drawn.end(), 'f'), 0) << drawn;
    EXPECT_EQ(model.Blocks(MapKind::Fragmented), allocated);
    uint64_t data = 0, metadata = 0;
    ASSERT_TRUE(UsedByBtrfs(fs->root(), data, metadata));
    const uint64_t size = model.BlockSize();
    // Within one cell's rounding, the fragmented entry's blocks being data the kernel also reports.
    const double cell = static_cast<double>(model.BlocksPerCell());
    EXPECT_NEAR(static_cast<double>(model.Blocks(MapKind::OtherData)), static_cast<double>(data / size), cell);
    EXPECT_NEAR(static_cast<double>(model.Blocks(MapKind::Metadata)), static_cast<double>(metadata / size), cell);
    EXPECT_NEAR(static_cast<double>(model.Blocks(MapKind::Free)),
                static_cast<double>(model.TotalBlocks() - (data + metadata) / size), cell);
    std::printf("btrfs map: %zu of %u cells not known as root, free %llu of %llu blocks\n",
                static_cast<size_t>(std::count(drawn.begin(), drawn.end(), '.')), model.Cells(),
                static_cast<unsigned long long>(model.Blocks(MapKind::Free)),
                static_cast<unsigned long long>(model.TotalBlocks()));

    ASSERT_TRUE(asUser.model);
    EXPECT_NE(asUser.kernelError, 0);
    EXPECT_EQ(asUser.model->Source(), MapSource::Analysis);
    EXPECT_EQ(asUser.model->Blocks(MapKind::Fragmented), allocated);
    const std::string user = Draw(*asUser.model);
    std::printf("btrfs map as a user: %zu of %u cells not known\n",
                static_cast<size_t>(std::count(user.begin(), user.end(), '.')), asUser.model->Cells());
    EXPECT_GT(std::count(user.begin(), user.end(), '.'), asUser.model->Cells() * 9 / 10) << user;
}

}  // namespace
}  // namespace tessaly
