// SPDX-License-Identifier: GPL-2.0-or-later
// Worked examples on the chain R -> A -> B, where A also has a child C.

#include <gtest/gtest.h>

#include "folder_fixture.h"

namespace tessaly {
namespace {

// Builds the chain as real empty folders, then drives states only through ApplyScan, so each test
// sees the propagation upward from the scanned folder. A state of 2 means the folder holds
// fragmented entries itself, 1 that only something below it does, 0 neither.
class FragStateChain : public testing::FolderTree {
protected:
    void SetUp() override {
        FolderTree::SetUp();
        // The folders must exist before Node looks for them, as it finds them through
        // GetSubfolders.
        Folder("A/B");
        Folder("A/C");
        root_ = std::make_unique<FolderNode>("R", base_, nullptr);
        a_ = Node(*root_, "A");
        b_ = Node(*root_, "A/B");
        c_ = Node(*root_, "A/C");
        ASSERT_TRUE(a_ && b_ && c_);
        // Each node serves as its own tree item, so the logged calls can be compared with node
        // pointers.
        for (FolderNode* n : {root_.get(), a_, b_, c_}) n->SetTreeItem(n);
        g_folderView = &icons_;
    }

    // What a scan of the folder applies: n fragmented entries.
    static void Scan(FolderNode* folder, int fragmented) {
        // The new result replaces the folder's earlier records, so a scan with 0 entries turns it
        // clean again.
        FolderScanResult result;
        for (int i = 0; i < fragmented; ++i) {
            auto record = std::make_unique<FileRecord>();
            record->folder = folder;
            record->fragments = 2;
            result.files.push_back(std::move(record));
        }
        folder->ApplyScan(std::move(result));
    }
    std::vector<int> States() const { return {root_->GetState(), a_->GetState(), b_->GetState(), c_->GetState()}; }

    // Owns the whole tree; the raw pointers below are valid only as long as it lives.
    std::unique_ptr<FolderNode> root_;
    FolderNode *a_ = nullptr, *b_ = nullptr, *c_ = nullptr;
    testing::IconLog icons_;
};

TEST_F(FragStateChain, FragmentedLeafMarksEveryAncestor) {
    Scan(b_, 1);
    EXPECT_EQ(States(), (std::vector<int>{1, 1, 2, 0}));
    // The root's state is kept, but its icon is never changed: it shows the drive.
    EXPECT_EQ(icons_.calls, (std::vector<std::pair<TreeItem, int>>{{b_, 2}, {a_, 1}}));

    icons_.calls.clear();
    Scan(b_, 0);
    // With B clean, C at 0 and no records of its own, A falls from 1 to 0, and the root follows.
    EXPECT_EQ(States(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(icons_.calls, (std::vector<std::pair<TreeItem, int>>{{b_, 0}, {a_, 0}}));
}

TEST_F(FragStateChain, PropagationStopsWhereNothingChanges) {
    struct Case {
        const char* what;
        int a, b, c;          // states before
        int aFiles;           // records A holds
        int bBefore, bAfter;  // B's records before and after its scan
        std::vector<int> expected;
        size_t iconCalls;
    };
    // In the first row B goes from 2 to 0, but C at 2 keeps A at 1, so B's icon is the only call.
    const std::vector<Case> cases = {
        {"a fragmented sibling keeps A at 1", 1, 2, 2, 0, 1, 0, {0, 1, 0, 2}, 1},
        {"A holds entries: B's change stops at A", 2, 0, 0, 1, 0, 1, {0, 2, 2, 0}, 1},
        {"A holds entries and B turns clean: A stays 2", 2, 2, 0, 1, 1, 0, {0, 2, 0, 0}, 1},
        {"B was 1 and now holds entries itself", 1, 1, 0, 0, 0, 1, {0, 1, 2, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scan(a_, c.aFiles);
        Scan(b_, c.bBefore);
        // States are set after the preparing scans, which propagate states of their own. The root
        // starts at 0 although A is not: a change passed on beyond A would turn it to 1 and show.
        for (FolderNode* n : {root_.get(), a_, b_, c_}) n->SetState(0);
        a_->SetState(c.a);
        b_->SetState(c.b);
        c_->SetState(c.c);
        icons_.calls.clear();
        Scan(b_, c.bAfter);
        EXPECT_EQ(States(), c.expected);
        EXPECT_EQ(icons_.calls.size(), c.iconCalls);
    }
}

TEST_F(FragStateChain, FolderWithoutTreeItemStillGetsItsState) {
    b_->SetTreeItem(nullptr);
    Scan(b_, 1);
    EXPECT_EQ(b_->GetState(), 2);
    // Stops the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(icons_.calls.empty());
    EXPECT_EQ(icons_.calls.front().first, nullptr) << "the tree ignores a folder it has not shown yet";
}

TEST_F(FragStateChain, NoTreeRegistered) {
    g_folderView = nullptr;
    Scan(b_, 1);
    EXPECT_EQ(States(), (std::vector<int>{1, 1, 2, 0}));
}

}  // namespace
}  // namespace tessaly
