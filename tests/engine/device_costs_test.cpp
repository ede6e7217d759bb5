// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/device_costs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/loopfs.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder under /tmp, removed with all its contents afterwards, so no
// figures pass from one test to another.
class CacheFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char base[] = "/tmp/tessaly-cache-XXXXXX";
        // mkdtemp writes the unique name over the X's, so base has to be a writable array.
        ASSERT_TRUE(mkdtemp(base));
        base_ = base;
        // Neither deep nor tessaly exists yet: a Store that succeeds here has made the folders
        // above the file too.
        path_ = base_ + "/deep/tessaly/devices";
    }
    void TearDown() override { fs::remove_all(base_); }
    std::string base_, path_;
};

TEST_F(CacheFolder, KeepsMeasuredFiguresAcrossRunsAndSkipsWhatItCannotRead) {
    {
        DeviceCostCache cache(path_);
        // A cache whose file does not exist yet is empty, not an error.
        EXPECT_FALSE(cache.Find("sda 8:0"));
        ASSERT_TRUE(cache.Store("sda 8:0", DeviceCost{0.0085, 1.6e8, platform::DeviceKind::RotationalDisk, true}));
        ASSERT_TRUE(cache.Store("nvme0n1 259:0", DeviceCost{2.5e-5, 3e9, platform::DeviceKind::Nvme, true}));
    }
    { std::ofstream(path_, std::ios::app) << "garbage\nsdb 8:16 ssd -1 5e8\nsdc 8:32 ssd 0.0001 0\n"; }
    // A new object has only the file to go by, so what it finds was really written. Finding sda
    // also shows that storing nvme0n1 kept the earlier entry.
    const DeviceCostCache again(path_);
    const auto disk = again.Find("sda 8:0");
    ASSERT_TRUE(disk);
    EXPECT_DOUBLE_EQ(disk->secondsPerPiece, 0.0085);
    EXPECT_DOUBLE_EQ(disk->bytesPerSecond, 1.6e8);
    EXPECT_EQ(disk->kind, platform::DeviceKind::RotationalDisk);
    EXPECT_TRUE(disk->measured);
    EXPECT_TRUE(again.Find("nvme0n1 259:0"));
    EXPECT_FALSE(again.Find("sdb 8:16"));  // a negative cost
    EXPECT_FALSE(again.Find("sdc 8:32"));  // no rate
}

TEST_F(CacheFolder, NeverWritesThroughALinkAtItsNewFile) {
    // The link needs its folder before any Store has had the chance to make it.
    fs::create_directories(fs::path(path_).parent_path());
    const std::string victim = base_ + "/victim";
    std::ofstream(victim) << "keep\n";
    fs::create_symlink(victim, path_ + ".new");
    DeviceCostCache cache(path_);
    EXPECT_TRUE(cache.Store("sda 8:0", DeviceCost{0.01, 1e8, platform::DeviceKind::RotationalDisk, true}));
    std::ifstream in(victim);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "keep");
    // Read back through a fresh cache, so the entry reached path_ itself despite the link in the
    // way.
    EXPECT_TRUE(DeviceCostCache(path_).Find("sda 8:0"));
}

// A loop volume costs what the disk under its image costs: the cache's figures for that disk, the
// same each run, never a probe of the loop (its backing file's page cache answers it).
TEST_F(CacheFolder, ALoopVolumeCostsWhatTheDiskUnderItCosts) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto xfs = testing::LoopFs::Make("xfs", 300, {}, "", &why);
    if (!xfs) GTEST_SKIP() << why;
    ASSERT_TRUE(testing::MakeContiguousFile(xfs->path("large"), kProbeFileBytes));
    const int fd = open(xfs->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const platform::DeviceStack stack = platform::DevicesOfVolume(fd);
    const std::string key = DeviceKey(stack);
    // Without a key there is nothing to store figures under. The skip returns at once, so fd is
    // closed first.
    if (key.empty()) {
        close(fd);
        GTEST_SKIP() << "no disk under /tmp";
    }
    // rfind from position 0 matches only a prefix: the result is 0 exactly when the key begins
    // with "loop".
    EXPECT_NE(key.rfind("loop", 0), 0u) << key;
    DeviceCostCache cache(path_);
    ASSERT_TRUE(cache.Store(key, DeviceCost{0.0042, 2.5e8, platform::DeviceKind::Unknown, true}));
    // The second round shows that the first left the stored figures as they were.
    for (int run = 0; run < 2; ++run) {
        const CostModel model = CostModelOf(fd, &cache, true, xfs->path("large"));
        EXPECT_EQ(model.fsType, "xfs");
        EXPECT_EQ(model.blockSize, 4096u);
        EXPECT_DOUBLE_EQ(model.device.secondsPerPiece, 0.0042);
        EXPECT_DOUBLE_EQ(model.device.bytesPerSecond, 2.5e8);
        // The kind follows the device stack, while the entry stored above says Unknown.
        EXPECT_EQ(model.device.kind, stack.kind);
    }
    close(fd);
}

}  // namespace
}  // namespace tessaly
