// SPDX-License-Identifier: GPL-2.0-or-later
// Walks stay on their volume, and read what the volume holds now.
//
// A folder without subfolders is asked again at every call. Where the file system keeps a
// folder's link count as 2 plus its subfolders, that answer comes from a stat; a folder made
// later must still be found, and btrfs (which keeps no such count) must still be read.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/records.h"
#include "engine/volumes.h"
#include "platform/extent_source.h"
#include "platform/filesystems.h"
#include "platform/open_beneath.h"
#include "support/loopfs.h"

namespace tessaly {
namespace {

// A small image of the type named.
class SmallImage : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        TESSALY_REQUIRE_ROOT();
        std::string why;
        fs = testing::LoopFs::Make(GetParam(), GetParam() == std::string("ext4") ? 32 : 300, {}, "", &why);
        if (!fs) GTEST_SKIP() << why;
    }
    std::unique_ptr<testing::LoopFs> fs;
};

class LeafFolders : public SmallImage {};

TEST_P(LeafFolders, FolderMadeLaterIsFound) {
    ASSERT_EQ(mkdir(fs->path("leaf").c_str(), 0755), 0);
    FolderNode* root = nullptr;
    for (FolderNode* r : g_volumes.GetRoots()) {
        if (r->GetPath() == fs->root()) root = r;
    }
    ASSERT_NE(root, nullptr);
    FolderNode* leaf = nullptr;
    for (const auto& child : root->GetSubfolders()) {
        if (child->GetDisplayName() == "leaf") leaf = child.get();
    }
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(leaf->GetSubfolders().empty());
    ASSERT_EQ(mkdir(fs->path("leaf/late").c_str(), 0755), 0);
    ASSERT_EQ(leaf->GetSubfolders().size(), 1u);
    EXPECT_EQ(leaf->GetSubfolders().front()->GetDisplayName(), "late");
    g_volumes.DeleteRoots();
}

INSTANTIATE_TEST_SUITE_P(Types, LeafFolders, ::testing::Values("ext4", "xfs", "btrfs"));

// The table answers as the kernel does: statfs's magic finds the row of the type the image was
// made as, and a row that says whether folders have an extent map says what the volume's root
// answers when asked.
class FileSystemRow : public SmallImage {};

TEST_P(FileSystemRow, AgreesWithTheKernel) {
    const int fd = open(fs->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const platform::FileSystem* row = platform::FileSystemOf(fd);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, GetParam());
    EXPECT_NE(row->defrag, platform::DefragMethod::None);
    ASSERT_NE(row->folderMaps, platform::FolderMaps::Ask);
    EXPECT_EQ(row->folderMaps == platform::FolderMaps::Yes, platform::HasExtentMap(fd));
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Types, FileSystemRow, ::testing::Values("ext4", "xfs", "btrfs"));

// Every walk and every defragmentation asks this one test; an id the kernel did not give (before
// 5.8) must never let a walk into another mount.
TEST(OnOtherMount, OnlyAKnownEqualIdIsTheVolume) {
    using platform::MountId;
    struct Case {
        MountId volume;
        MountId entry;
        bool other;
    };
    const Case cases[] = {
        {{7, true}, {7, true}, false},  {{7, true}, {8, true}, true},
        {{7, true}, {7, false}, true},   // the entry's id unknown
        {{7, false}, {7, true}, true},   // the volume's id unknown
        {{0, false}, {0, false}, true},  // neither known, equal as numbers
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::OnOtherMount(c.volume, c.entry), c.other)
            << "volume " << c.volume.id << (c.volume.known ? "" : " (unknown)") << ", entry " << c.entry.id
            << (c.entry.known ? "" : " (unknown)");
    }
}

TEST(FileMountedOver, ShowsNoRecordOfTheOtherDisk) {
    TESSALY_REQUIRE_ROOT();
    auto home = testing::LoopFs::Make("ext4", 32);
    auto other = testing::LoopFs::Make("ext4", 32);
    ASSERT_TRUE(home && other);
    ASSERT_TRUE(testing::MakeFragmentedFile(other->path("frag"), 6));
    ASSERT_TRUE(testing::MakeFragmentedFile(home->path("own"), 4));
    ASSERT_TRUE(testing::WriteFile(home->path("resolv.conf"), "nameserver 127.0.0.1\n"));
    testing::ScopedMount bind(other->path("frag"), home->path("resolv.conf"), "bind");
    ASSERT_TRUE(bind.ok());

    FolderNode root("home", home->root(), nullptr);
    const FileList& files = root.ScanFiles(true);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.front()->name, "own");
    EXPECT_EQ(root.GetFileCount(), 2) << "the file mounted over still counts as a file of the folder";
}

}  // namespace
}  // namespace tessaly
