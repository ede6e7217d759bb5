// SPDX-License-Identifier: GPL-2.0-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "platform/fs_uuid.h"
#include "tests/support/loopfs.h"

namespace tessaly {
namespace {

std::string BlkidUuid(const std::string& device) {
    std::string command = "blkid -p -o value -s UUID " + device;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::array<char, 128> line{};
    std::string out = fgets(line.data(), line.size(), pipe) ? line.data() : "";
    pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A saved scan is matched to its file system by this identity, as the user's disk tools name it,
// and the same after the file system is mounted again.
class VolumeIdentityRealFs : public ::testing::TestWithParam<const char*> {};

TEST_P(VolumeIdentityRealFs, IsTheUuidBlkidGivesAndOutlivesAMount) {
    TESSALY_REQUIRE_ROOT();
    if (!testing::HasTool("blkid")) GTEST_SKIP() << "blkid missing";
    std::string why;
    auto fs = testing::LoopFs::Make(GetParam(), 300, {}, "", &why);
    if (!fs) GTEST_SKIP() << why;
    auto identity = [&] {
        int fd = open(fs->root().c_str(), O_RDONLY | O_DIRECTORY);
        std::string uuid = platform::FileSystemUuid(fd);
        close(fd);
        return uuid;
    };
    std::string first = identity();
    std::string blkid = BlkidUuid(fs->device());
    ASSERT_FALSE(first.empty());
    // Kernels before 6.5 give statfs's id instead, which is stable too.
    if (first.rfind("fsid:", 0) != 0) {
        EXPECT_EQ(first, blkid);
    }
    ASSERT_TRUE(fs->MountAgain());
    EXPECT_EQ(identity(), first);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, VolumeIdentityRealFs, ::testing::Values("ext4", "xfs", "btrfs"));

TEST(VolumeIdentity, NoDescriptorNoIdentity) { EXPECT_EQ(platform::FileSystemUuid(-1), ""); }

}  // namespace
}  // namespace tessaly
