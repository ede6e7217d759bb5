// SPDX-License-Identifier: GPL-2.0-or-later
#include "history/scan_tree.h"

#include <gtest/gtest.h>

namespace tessaly::history {
namespace {

SavedEntry Entry(std::string path, uint64_t pieces, uint32_t flags = 0) {
    SavedEntry entry;
    entry.path = std::move(path);
    entry.fragments = pieces;
    entry.clusters = 100;
    entry.size = 409600;
    entry.flags = flags;
    return entry;
}

const FolderNode* Child(const FolderNode& node, const std::string& name) {
    for (const auto& child : node.GetSubfoldersAsListed())
        if (child->GetDisplayName() == name) return child.get();
    return nullptr;
}

// A scan of "/" from another machine: the tree holds what was saved, and nothing of this
// machine's /usr, which a folder of the same path would otherwise list.
TEST(ScanTree, HoldsTheSavedEntriesAndNeverListsThisMachine) {
    ScanHeader scan;
    scan.folder = "/";
    std::vector<SavedEntry> entries = {
        Entry("/usr/lib/big.so", 9),
        Entry("/usr/lib", 3, entry_flags::kFolder),
        Entry("/var/log/syslog", 40, entry_flags::kShared),
        Entry("/top", 2),
        Entry("/elsewhere/../x", 2),  // a path no listing gives
        Entry("/usr//double", 2),     // nor this
    };
    entries[0].runs = {{0, 5, 10, 5}, {5, 9, 400, 4}};
    auto tree = BuildScanTree(scan, std::move(entries), "server: /");
    ASSERT_TRUE(tree.root);
    EXPECT_EQ(tree.skipped, 2u);
    FolderNode& root = *tree.root;
    EXPECT_TRUE(root.IsSaved());
    EXPECT_EQ(root.GetDisplayName(), "server: /");
    ASSERT_EQ(root.GetFiles().size(), 1u);
    EXPECT_EQ(root.GetFiles()[0]->name, "top");

    const FolderNode* usr = Child(root, "usr");
    ASSERT_TRUE(usr);
    EXPECT_TRUE(usr->IsSaved());
    EXPECT_EQ(usr->GetPath(), "/usr/");
    ASSERT_EQ(usr->GetFiles().size(), 1u);  // the folder's own record, as its parent lists it
    EXPECT_TRUE(usr->GetFiles()[0]->isFolder);
    EXPECT_EQ(usr->GetFiles()[0]->FullPath(), "/usr/lib");
    const FolderNode* lib = Child(*usr, "lib");
    ASSERT_TRUE(lib);
    ASSERT_EQ(lib->GetFiles().size(), 1u);
    const FileRecord& big = *lib->GetFiles()[0];
    EXPECT_EQ(big.FullPath(), "/usr/lib/big.so");
    EXPECT_EQ(big.fragments, 9u);
    EXPECT_EQ(big.extents.size(), 2u);
    EXPECT_EQ(big.fragPercent, 9u);
    EXPECT_TRUE(lib->WasScanned());
    // A folder with no saved subfolders: this machine's /usr/lib is not listed in its place.
    EXPECT_TRUE(const_cast<FolderNode*>(lib)->GetSubfolders().empty());
    EXPECT_NE(lib->GetState(), 0);  // holds fragmented entries: its state says so, as after an Analyse
    const FolderNode* log = Child(*Child(root, "var"), "log");
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->GetFiles()[0]->hasSharedExtents);
}

}  // namespace
}  // namespace tessaly::history
