// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "folder_fixture.h"

namespace tessaly {
namespace {

using Subfolders = testing::FolderTree;

// The names are sorted because the expectations are written in alphabetical order, while a
// directory may list its entries in any order.
std::vector<std::string> Names(const FolderList& list) {
    std::vector<std::string> names;
    for (const auto& node : list) names.push_back(node->GetDisplayName());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Subfolders, ListsRealFoldersOnly) {
    Folder("alpha");
    Folder("beta/inner");
    Folder(".config");
    File("file", 10);
    // The link points at a real folder, so a listing that followed links would return a third name
    // here.
    ASSERT_EQ(0, symlink((base_ + "alpha").c_str(), (base_ + "link-to-alpha").c_str()));
    FolderNode root("R", base_, nullptr);
    const FolderList& list = root.GetSubfolders();
    EXPECT_EQ(Names(list), (std::vector<std::string>{"alpha", "beta"}));
    for (const auto& child : list) {
        EXPECT_EQ(child->GetParent(), &root);
        EXPECT_EQ(child->GetPath(), base_ + child->GetDisplayName() + "/");
        // Listing alone scans nothing, so a new child has no state, no file count and no tree item
        // yet.
        EXPECT_EQ(child->GetState(), 0);
        EXPECT_EQ(child->GetFileCount(), 0);
        EXPECT_EQ(child->GetTreeItem(), nullptr);
    }
}

// The order of steps matters: "late" is created after a listing that came back empty, "later"
// after one that was filled. Only an empty list sends GetSubfolders back to the disk.
TEST_F(Subfolders, ListedOnceFoundAgainWhileEmpty) {
    FolderNode root("R", base_, nullptr);
    EXPECT_TRUE(root.GetSubfolders().empty());
    Folder("late");
    EXPECT_EQ(Names(root.GetSubfolders()), (std::vector<std::string>{"late"})) << "an empty list is read again";
    Folder("later");
    EXPECT_EQ(Names(root.GetSubfolders()), (std::vector<std::string>{"late"})) << "a filled list never changes";
}

TEST_F(Subfolders, UnreadableFolderHasNone) {
    // This path is never created, so both the listing and the scan have to cope with a directory
    // that cannot be opened.
    FolderNode gone("gone", base_ + "missing/", nullptr);
    EXPECT_TRUE(gone.GetSubfolders().empty());
    EXPECT_TRUE(gone.ScanFiles(true).empty());
}

}  // namespace
}  // namespace tessaly
