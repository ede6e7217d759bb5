// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/estimates.h"
#include "engine/fragstate.h"
#include "folder_fixture.h"
#include "text/list_texts.h"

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
    ASSERT_EQ(0, symlink((base_ + "alpha").c_str(), (base_ + "link-to-alpha").c_str()));
    FolderNode root("R", base_, nullptr);
    const FolderList& list = root.GetSubfolders();
    EXPECT_EQ(Names(list), (std::vector<std::string>{"alpha", "beta"}));
    for (const auto& child : list) {
        EXPECT_EQ(child->GetParent(), &root);
        EXPECT_EQ(child->GetPath(), base_ + child->GetDisplayName() + "/");
        EXPECT_EQ(child->GetState(), 0);
        EXPECT_EQ(child->GetFileCount(), 0);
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
    FolderNode gone("gone", base_ + "missing/", nullptr);
    EXPECT_TRUE(gone.GetSubfolders().empty());
    EXPECT_TRUE(gone.ScanFiles(true, extents_).empty());
}

// A record of canned runs: (LCN, clusters) each, -1 for a virtual run; flagged estimated where
// the payload lengths were guessed.
std::unique_ptr<FileRecord> Canned(FolderNode& folder, const std::string& name,
                                   const std::vector<std::pair<int64_t, uint64_t>>& runs, bool estimated) {
    const uint8_t flags = estimated ? platform::run_flags::kEncoded | platform::run_flags::kEstimated : 0;
    auto record = std::make_unique<FileRecord>();
    record->folder = &folder;
    record->name = name;
    ExtentCounts counts;
    FragmentCounter counter;
    int64_t vcn = 0;
    for (const auto& [lcn, clusters] : runs) {
        Extent run{vcn, vcn + static_cast<int64_t>(clusters), lcn, clusters, lcn == kVirtualLcn, false, flags};
        counter.Add(run, record->extents.empty(), counts);
        record->extents.push_back(run);
        vcn = run.endVcn;
    }
    record->Describe(counts, platform::EntryAttributes{});
    return record;
}

std::vector<std::string> RecordNames(const FolderNode& folder) {
    std::vector<std::string> names;
    for (const auto& record : folder.GetFiles()) names.push_back(record->name + " " + FragmentsText(*record));
    return names;
}

// Two folders, their files' payloads written in turn: a (folder X) at 100, 120, 140, b (Y) at 109,
// 129, 149, each guess reaching to the file's next payload. Alone each looks like one piece; the
// walk's end finds both in three, and puts a into X before the record listed after it.
TEST(EstimateBounds, FilesThatSeemedWholeAreFoundInPiecesAtTheWalksEnd) {
    FolderNode x("x", "/nonexistent-x/", nullptr), y("y", "/nonexistent-y/", nullptr);
    FolderScanResult first, second;
    first.estimatedWhole.push_back({0, Canned(x, "a", {{100, 20}, {-1, 12}, {120, 20}, {-1, 12}, {140, 32}}, true)});
    first.estimatedWhole.push_back({1, Canned(x, "alone", {{300, 4}, {-1, 28}, {304, 32}}, true)});
    first.files.push_back(Canned(x, "plain", {{500, 2}, {600, 2}}, false));
    second.estimatedWhole.push_back({0, Canned(y, "b", {{109, 20}, {-1, 12}, {129, 20}, {-1, 12}, {149, 32}}, true)});
    // Where the starts of files in one piece are kept: one right after b's last payload.
    second.runStarts = {158};
    EXPECT_EQ(x.ScanFiles(false).size(), 0u);

    EstimateBounds bounds;
    bounds.Take(&x, first);
    x.ApplyScan(std::move(first));
    bounds.Take(&y, second);
    y.ApplyScan(std::move(second));
    EXPECT_EQ(RecordNames(x), (std::vector<std::string>{"plain 2"}));
    EXPECT_TRUE(y.GetFiles().empty());
    std::vector<FolderNode*> folders = {&x, &y};
    EXPECT_EQ(bounds.Apply(folders), 2u);
    EXPECT_EQ(bounds.estimated(), 2u);
    EXPECT_EQ(RecordNames(x), (std::vector<std::string>{"a ~3", "plain 2"}));
    EXPECT_EQ(RecordNames(y), (std::vector<std::string>{"b ~3"}));
    EXPECT_EQ(y.GetState(), kHoldsFragmented);
    const FileRecord& a = *x.GetFiles()[0];
    EXPECT_EQ(a.allocatedClusters, 9u + 9 + 9) << "each payload ends where b's begins";
    EXPECT_EQ(a.totalClusters, 96u);
    EXPECT_FALSE(a.exactCounts);
    // b's guesses end at a's next payloads and at the place kept after its last one.
    EXPECT_EQ(y.GetFiles()[0]->allocatedClusters, 11u + 11 + 9);
}

}  // namespace
}  // namespace tessaly
