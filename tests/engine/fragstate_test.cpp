// SPDX-License-Identifier: GPL-2.0-or-later
// Worked examples on the chain R -> A -> B, where A also has a child C.

#include <gtest/gtest.h>

#include "folder_fixture.h"

namespace tessaly {
namespace {

class FragStateChain : public testing::FolderTree {
protected:
    void SetUp() override {
        FolderTree::SetUp();
        Folder("A/B");
        Folder("A/C");
        root_ = std::make_unique<FolderNode>("R", base_, nullptr);
        a_ = Node(*root_, "A");
        b_ = Node(*root_, "A/B");
        c_ = Node(*root_, "A/C");
        ASSERT_TRUE(a_ && b_ && c_);
    }

    // What a scan of the folder applies: n fragmented entries; its state changes are told to told.
    static void Scan(FolderNode* folder, int fragmented, const StateChanged& told) {
        FolderScanResult result;
        for (int i = 0; i < fragmented; ++i) {
            auto record = std::make_unique<FileRecord>();
            record->folder = folder;
            record->fragments = 2;
            result.files.push_back(std::move(record));
        }
        folder->ApplyScan(std::move(result), told);
    }
    void Scan(FolderNode* folder, int fragmented) { Scan(folder, fragmented, states_.Report()); }
    using Calls = std::vector<std::pair<const FolderNode*, int>>;
    std::vector<int> States() const { return {root_->GetState(), a_->GetState(), b_->GetState(), c_->GetState()}; }

    std::unique_ptr<FolderNode> root_;
    FolderNode *a_ = nullptr, *b_ = nullptr, *c_ = nullptr;
    testing::StateLog states_;
};

TEST_F(FragStateChain, FragmentedLeafMarksEveryAncestor) {
    Scan(b_, 1);
    EXPECT_EQ(States(), (std::vector<int>{1, 1, 2, 0}));
    // Told from the folder up, the root too (the desktop keeps its drive icon, a report counts it).
    EXPECT_EQ(states_.calls, (Calls{{b_, 2}, {a_, 1}, {root_.get(), 1}}));

    states_.calls.clear();
    Scan(b_, 0);
    EXPECT_EQ(States(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(states_.calls, (Calls{{b_, 0}, {a_, 0}, {root_.get(), 0}}));
}

TEST_F(FragStateChain, PropagationStopsWhereNothingChanges) {
    struct Case {
        const char* what;
        int a, b, c;          // states before
        int aFiles;           // records A holds
        int bBefore, bAfter;  // B's records before and after its scan
        std::vector<int> expected;
        size_t told;
    };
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
        for (FolderNode* n : {root_.get(), a_, b_, c_}) n->SetState(0);
        a_->SetState(c.a);
        b_->SetState(c.b);
        c_->SetState(c.c);
        states_.calls.clear();
        Scan(b_, c.bAfter);
        EXPECT_EQ(States(), c.expected);
        EXPECT_EQ(states_.calls.size(), c.told);
    }
}

TEST_F(FragStateChain, NobodyToTell) {
    Scan(b_, 1, {});
    EXPECT_EQ(States(), (std::vector<int>{1, 1, 2, 0}));
}

}  // namespace
}  // namespace tessaly
