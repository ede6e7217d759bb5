// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/record_order.h"
#include "engine/subtree.h"
#include "folder_fixture.h"

namespace tessaly {
namespace {

using SubtreeEntries = testing::FolderTree;

// Checks how the records of a folder and everything below it are gathered in tree order, and how
// they sort by the folder column. Each test builds a real tree, scans chosen nodes with ScanFiles
// and then calls CollectSubtreeRecords, which returns pointers to the records the nodes hold. The
// scans have to come first, because collecting neither lists nor scans a folder. Paths makes the
// result comparable by joining each record's folder, relative to the given top, with its name.
std::vector<std::string> Paths(const std::vector<FileRecord*>& records, const FolderNode& top) {
    std::vector<std::string> paths;
    for (const FileRecord* record : records) paths.push_back(RelativeFolder(*record, top) + record->name);
    return paths;
}

// Files of 2 to 999 bytes count that many fragments under the fixture's fake file system.
TEST_F(SubtreeEntries, EveryScannedFolderBelowInTreeOrder) {
    File("top-a", 3);
    File("top-b", 4);
    File("plain", 1);
    Folder("docs/old");
    File("docs/report", 5);
    File("docs/old/letter", 6);
    Folder("music");
    File("music/song", 7);
    FolderNode root("R", base_, nullptr);
    for (const char* folder : {"", "docs", "docs/old", "music"}) Node(root, folder)->ScanFiles(true, extents_);

    const SubtreeRecords all = CollectSubtreeRecords(root);
    std::vector<std::string> paths = Paths(all.records, root);
    // The listing decides the order of siblings; a folder's own come before its subfolders'.
    const auto at = [&paths](const char* path) { return std::find(paths.begin(), paths.end(), path) - paths.begin(); };
    EXPECT_LT(std::max(at("top-a"), at("top-b")), 2);
    EXPECT_EQ(at("docs/old/letter"), at("docs/report") + 1);
    // Sorting destroys the tree order, so it has to wait until the order checks above are done.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"docs/old/letter", "docs/report", "music/song", "top-a", "top-b"}));
    EXPECT_EQ(all.fileCount, 3 + 1 + 1 + 1) << "every file found, fragmented or not";

    const SubtreeRecords docs = CollectSubtreeRecords(*Node(root, "docs"));
    // Not sorted here: the order itself is checked, and the paths are relative to docs instead of
    // the root.
    EXPECT_EQ(Paths(docs.records, *Node(root, "docs")), (std::vector<std::string>{"report", "old/letter"}));
}

TEST_F(SubtreeEntries, NeverListsOrScansFoldersItself) {
    Folder("unopened/deeper");
    File("unopened/deeper/piece", 9);
    File("unopened/piece", 8);
    FolderNode root("R", base_, nullptr);
    root.ScanFiles(true, extents_);
    const FolderNode* unopened = Node(root, "unopened");  // listed, never scanned
    ASSERT_NE(unopened, nullptr);
    // Both files below unopened would be fragmented under the fixture's source, so an empty result
    // shows that collecting did not scan them.
    EXPECT_TRUE(CollectSubtreeRecords(root).records.empty());
    EXPECT_TRUE(unopened->GetSubfoldersAsListed().empty()) << "its subfolders were never listed";
}

TEST_F(SubtreeEntries, FolderColumnSortsByPathThenName) {
    Folder("b");
    Folder("A");
    File("b/y", 2);
    File("b/x", 3);
    File("A/z", 4);
    File("top", 5);
    FolderNode root("R", base_, nullptr);
    for (const char* folder : {"", "A", "b"}) Node(root, folder)->ScanFiles(true, extents_);
    // The collected result is gone after this line, but the records stay with the nodes, so the
    // pointers are good as long as root lives.
    std::vector<FileRecord*> rows = CollectSubtreeRecords(root).records;
    for (bool descending : {false, true}) {
        std::sort(rows.begin(), rows.end(), [descending](const FileRecord* a, const FileRecord* b) {
            // Testing for less than zero makes equal rows compare false both ways, as std::sort
            // requires.
            return CompareFileRecords(*a, *b, kColumnFolder, descending) < 0;
        });
        std::vector<std::string> expected{"top", "A/z", "b/x", "b/y"};
        // Descending turns round the names within a folder as well as the folders, so b/y comes
        // before b/x.
        if (descending) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(Paths(rows, root), expected) << (descending ? "descending" : "ascending");
    }
}

}  // namespace
}  // namespace tessaly
