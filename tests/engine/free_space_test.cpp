// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/free_space.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

#include "support/loopfs.h"

namespace tessaly {
namespace {

using platform::SpaceOwner;
using platform::SpaceRecord;

TEST(FreeSpace, TouchingFreeRecordsAreOnePieceAndEachSizeHasItsBucket) {
    const std::vector<SpaceRecord> map = {
        {0, 8192, SpaceOwner::Metadata},
        {8192, 4096, SpaceOwner::Free},  // 4 KiB
        {12288, 4096, SpaceOwner::FileData},
        {16384, 1 << 20, SpaceOwner::Free},  // 1 MiB and 4 KiB more across a group's end: one piece
        {16384 + (1 << 20), 4096, SpaceOwner::Free},
        {1 << 22, 512, SpaceOwner::Free},                          // less than a bucket's least
        {uint64_t{1} << 32, uint64_t{3} << 30, SpaceOwner::Free},  // 3 GiB: the last bucket
    };
    const FreeSpace space = FreeSpaceFrom([&](const auto& each) {
        for (const SpaceRecord& record : map) each(record);
        return 0;
    });
    EXPECT_EQ(space.error, 0);
    EXPECT_EQ(space.pieces, 4u);
    EXPECT_EQ(space.largest, uint64_t{3} << 30);
    EXPECT_EQ(space.bytes, 4096u + (1u << 20) + 4096u + 512u + (uint64_t{3} << 30));
    EXPECT_EQ(space.piecesBySize[0], 2u);  // the 4 KiB and the 512 bytes
    EXPECT_EQ(space.piecesBySize[8], 1u);  // [1 MiB, 2 MiB)
    EXPECT_EQ(space.piecesBySize[kFreeBuckets - 1], 1u);
    EXPECT_EQ(space.bytesBySize[8], (1u << 20) + 4096u);
    EXPECT_TRUE(space.FitsInOnePiece(uint64_t{3} << 30));
    EXPECT_FALSE(space.FitsInOnePiece((uint64_t{3} << 30) + 1));

    const FreeSpace refused = FreeSpaceFrom([](const auto&) { return EPERM; });
    EXPECT_EQ(refused.error, EPERM);
    EXPECT_EQ(refused.pieces, 0u);
    EXPECT_FALSE(refused.FitsInOnePiece(1));
}

// Free space cut up: 64 KiB files written in a row, every other one deleted.
void CutFreeSpace(testing::LoopFs& fs) {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(testing::MakeContiguousFile(fs.path("f" + std::to_string(i)), 65536));
    testing::Run("sync");
    for (int i = 0; i < 200; i += 2) unlink(fs.path("f" + std::to_string(i)).c_str());
    testing::Run("sync");
}

FreeSpace Measure(const testing::LoopFs& fs) {
    const int fd = open(fs.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    FreeSpace space = FreeSpaceOf(fd);
    close(fd);
    return space;
}

uint64_t Scaled(uint64_t value, char unit) {
    switch (unit) {
        case 'K':
            return value << 10;
        case 'M':
            return value << 20;
        case 'G':
            return value << 30;
        case 'T':
            return value << 40;
    }
    return value;
}

TEST(FreeSpaceRealFs, Ext4AgreesWithE2freefrag) {
    TESSALY_REQUIRE_ROOT();
    if (!testing::HasTool("e2freefrag")) GTEST_SKIP() << "e2freefrag is not installed";
    std::string why;
    auto ext4 = testing::LoopFs::Make("ext4", 256, {"-b", "4096"}, "", &why);
    if (!ext4) GTEST_SKIP() << why;
    CutFreeSpace(*ext4);
    // Mounted again, the journal is written home, so e2freefrag reads the bitmaps as they are.
    ASSERT_TRUE(ext4->MountAgain());
    const FreeSpace space = Measure(*ext4);
    ASSERT_EQ(space.error, 0);
    const std::string report = testing::Capture("e2freefrag '" + ext4->device() + "' 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(Max\. free extent: (\d+) KB)"))) << report;
    const uint64_t largest = std::stoull(m[1]) << 10;
    ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(Num\. free extent: (\d+))"))) << report;
    const uint64_t pieces = std::stoull(m[1]);
    std::map<uint64_t, uint64_t> buckets;  // by the bucket's least size
    std::istringstream lines(report.substr(report.find("HISTOGRAM")));
    std::string line;
    const std::regex row(R"(^\s*(\d+)([KMGT])\.\.\.\s*\d+[KMGT]-\s*:\s*(\d+)\s+(\d+))");
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, row)) buckets[Scaled(std::stoull(m[1]), m[2].str()[0])] = std::stoull(m[3]);
    }
    std::map<uint64_t, uint64_t> ours;
    for (size_t i = 0; i < kFreeBuckets; ++i) {
        if (space.piecesBySize[i]) ours[FreeBucketLow(i)] = space.piecesBySize[i];
    }
    EXPECT_EQ(space.largest, largest);
    EXPECT_EQ(space.pieces, pieces);
    EXPECT_EQ(ours, buckets) << report;
    EXPECT_GE(space.piecesBySize[4], 90u);  // the 64 KiB holes left by the deleted files
}

TEST(FreeSpaceRealFs, XfsAgreesWithXfsDb) {
    TESSALY_REQUIRE_ROOT();
    if (!testing::HasTool("xfs_db")) GTEST_SKIP() << "xfs_db is not installed";
    std::string why;
    auto xfs = testing::LoopFs::Make("xfs", 300, {}, "", &why);
    if (!xfs) GTEST_SKIP() << why;
    CutFreeSpace(*xfs);
    ASSERT_TRUE(xfs->MountAgain());
    const FreeSpace space = Measure(*xfs);
    ASSERT_EQ(space.error, 0);
    // xfs_db reads the device; after the mount again the free-space trees on disk are current.
    const std::string report = testing::Capture("xfs_db -r -c 'freesp -s' '" + xfs->device() + "' 2>&1");
    std::map<uint64_t, uint64_t> buckets;
    uint64_t maxBlocks = 0;
    std::istringstream lines(report);
    std::string line;
    std::smatch m;
    const std::regex row(R"(^\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+[\d.]+\s*$)");
    uint64_t pieces = 0, freeBlocks = 0;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, row)) {
            buckets[std::stoull(m[1]) * 4096] = std::stoull(m[3]);
            maxBlocks = std::max<uint64_t>(maxBlocks, std::stoull(m[2]));
        }
        if (std::regex_search(line, m, std::regex(R"(total free extents (\d+))"))) pieces = std::stoull(m[1]);
        if (std::regex_search(line, m, std::regex(R"(total free blocks (\d+))"))) freeBlocks = std::stoull(m[1]);
    }
    std::map<uint64_t, uint64_t> ours;
    for (size_t i = 0; i < kFreeBuckets; ++i) {
        if (space.piecesBySize[i]) ours[FreeBucketLow(i)] = space.piecesBySize[i];
    }
    // xfs_db counts the free list's blocks (a few per allocation group, one block each: 16 here,
    // up to 20 measured) as free; the kernel's map gives them to the group's own trees, as no
    // file can have them. Every other bucket is the same.
    const uint64_t freeList = buckets[4096] - ours[4096];
    EXPECT_LE(freeList, 20u) << report;
    buckets.erase(4096);
    ours.erase(4096);
    EXPECT_EQ(ours, buckets) << report;
    EXPECT_EQ(space.pieces + freeList, pieces) << report;
    EXPECT_EQ(space.bytes + freeList * 4096, freeBlocks * 4096) << report;
    EXPECT_GE(space.piecesBySize[4], 90u);
    // The last bin's top is the allocation group's size, not the largest piece: the piece lies in it.
    EXPECT_LE(space.largest, maxBlocks * 4096) << report;
    EXPECT_GE(space.largest, (--buckets.end())->first) << report;
}

TEST(FreeSpaceRealFs, BtrfsDataGroupsAgreeWithBtrfsFilesystemDf) {
    TESSALY_REQUIRE_ROOT();
    if (!testing::HasTool("btrfs")) GTEST_SKIP() << "btrfs-progs is not installed";
    std::string why;
    // Files of one block on disk, not inline in the metadata.
    auto btrfs = testing::LoopFs::Make("btrfs", 512, {}, "max_inline=0", &why);
    if (!btrfs) GTEST_SKIP() << why;
    CutFreeSpace(*btrfs);
    // 1,500 holes of one block: so many that the tree keeps them as bitmaps.
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(testing::MakeContiguousFile(btrfs->path("s" + std::to_string(i)), 4096));
    testing::Run("sync");
    for (int i = 0; i < 3000; i += 2) unlink(btrfs->path("s" + std::to_string(i)).c_str());
    testing::Run("sync");
    const FreeSpace space = Measure(*btrfs);
    if (space.error == ENOENT) GTEST_SKIP() << "made without a free-space tree";
    ASSERT_EQ(space.error, 0);
    const std::string df = testing::Capture("btrfs filesystem df -b '" + btrfs->root() + "'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(df, m, std::regex(R"(Data, \w+: total=(\d+), used=(\d+))"))) << df;
    EXPECT_EQ(space.bytes, std::stoull(m[1]) - std::stoull(m[2])) << df;
    // The small files took some of the 64 KiB holes; hundreds of one-block holes stay.
    EXPECT_GE(space.piecesBySize[0], 500u);
    const std::string usage = testing::Capture("btrfs device usage -b '" + btrfs->root() + "'");
    ASSERT_TRUE(std::regex_search(usage, m, std::regex(R"(Unallocated:\s+(\d+))"))) << usage;
    EXPECT_EQ(space.unallocatedBytes, std::stoull(m[1])) << usage;
}

}  // namespace
}  // namespace tessaly
