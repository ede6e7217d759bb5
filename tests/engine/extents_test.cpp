// SPDX-License-Identifier: GPL-2.0-or-later
// The fragment rule on canned runs, through a fake file system under the retrieval-pointer request.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/extents.h"

namespace tessaly {
namespace {

using platform::FsStatus;
using platform::kVirtualLcn;

struct Run {
    int64_t lcn;
    int64_t clusters;
};

// A file system whose every file has the same runs, answered in chunks of at most kRunsPerRequest.
struct FakeFs {
    static inline std::vector<Run> runs;
    static inline FsStatus failWith = FsStatus::Success;  // anything else: the request fails
    static inline bool pending = false;
    static inline platform::WaitResult waitResult = platform::WaitResult::Signalled;
    static inline int requests = 0;

    static FsStatus Request(const platform::FileHandle&, platform::IoStatusBlock& io, int64_t startingVcn,
                            platform::RetrievalPointersBuffer& out) {
        ++requests;
        out.extentCount = 0;
        int64_t vcn = 0;
        size_t i = 0;
        while (i < runs.size() && vcn < startingVcn) vcn += runs[i++].clusters;
        while (i < runs.size() && out.extentCount < platform::kRunsPerRequest) {
            vcn += runs[i].clusters;
            out.runs[out.extentCount++] = {vcn, runs[i].lcn};
            ++i;
        }
        io.status = failWith != FsStatus::Success ? failWith
                                                  : (i < runs.size() ? FsStatus::BufferOverflow : FsStatus::Success);
        return pending ? FsStatus::Pending : io.status;
    }
    static platform::WaitResult Wait(const platform::FileHandle&, unsigned) { return waitResult; }
};

class ExtentQuery : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/tessaly-extents-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
        FakeFs::runs.clear();
        FakeFs::failWith = FsStatus::Success;
        FakeFs::pending = false;
        FakeFs::waitResult = platform::WaitResult::Signalled;
        FakeFs::requests = 0;
        g_NtFsControlFile = &FakeFs::Request;
        g_WaitForFsControl = &FakeFs::Wait;
    }
    void TearDown() override {
        unlink(path_.c_str());
        ResolveFsControl();
    }

    bool Query() { return QueryFileExtents(path_, fragments, total, allocated, extents); }

    std::string path_;
    uint64_t fragments = 0, total = 0, allocated = 0;
    ExtentList extents;
};

struct RuleCase {
    const char* what;
    std::vector<Run> runs;
    uint64_t fragments, total, allocated;
    std::vector<bool> marked;  // isFragmented per run
};

TEST_F(ExtentQuery, FragmentRuleOnCannedRuns) {
    const std::vector<RuleCase> cases = {
        {"one real run", {{100, 10}}, 1, 10, 10, {false}},
        {"a discontiguous second run", {{100, 10}, {500, 5}}, 2, 15, 15, {false, true}},
        {"a run continuing a discontiguous one still counts",
         {{100, 10}, {300, 10}, {310, 10}}, 3, 30, 30, {false, true, false}},
        {"compressed: real runs continue across virtual gaps",
         {{700, 4}, {-1, 12}, {704, 3}, {-1, 13}}, 1, 32, 7, {false, false, false, false}},
        {"a virtual run ends the effect of a discontiguous run",
         {{700, 4}, {-1, 12}, {900, 3}, {-1, 13}, {903, 5}, {-1, 11}}, 2, 48, 12,
         {false, false, true, false, false, false}},
        {"sparse: the first real run is never discontiguous", {{-1, 100}, {600, 10}}, 1, 110, 10, {false, false}},
        {"only virtual runs", {{-1, 8}, {-1, 8}}, 1, 16, 0, {false, false}},
        {"no runs at all", {}, 1, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFs::runs = c.runs;
        EXPECT_EQ(Query(), c.fragments > 1);
        EXPECT_EQ(fragments, c.fragments);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(allocated, c.allocated);
        ASSERT_EQ(extents.size(), c.runs.size());
        int64_t vcn = 0;
        for (size_t i = 0; i < extents.size(); ++i) {
            EXPECT_EQ(extents[i].startVcn, vcn);
            vcn += c.runs[i].clusters;
            EXPECT_EQ(extents[i].endVcn, vcn);
            EXPECT_EQ(extents[i].lcn, c.runs[i].lcn);
            EXPECT_EQ(extents[i].isVirtual, c.runs[i].lcn == kVirtualLcn);
            EXPECT_EQ(extents[i].isFragmented, c.marked[i]) << "run " << i;
        }
    }
}

TEST_F(ExtentQuery, ChunkBoundary) {
    // 5,121 runs, none starting where the one before ended: two requests. The first run of the
    // second chunk carries no mark, yet counts because the run before it was discontiguous.
    for (int i = 0; i < 5121; ++i) FakeFs::runs.push_back({i * 10, 1});
    EXPECT_TRUE(Query());
    EXPECT_EQ(FakeFs::requests, 2);
    EXPECT_EQ(fragments, 5121u);
    ASSERT_EQ(extents.size(), 5121u);
    EXPECT_TRUE(extents[5119].isFragmented);
    EXPECT_FALSE(extents[5120].isFragmented);
    EXPECT_EQ(extents[5120].startVcn, 5120);

    // When the last run of a chunk is not discontiguous, the next chunk's first run adds nothing,
    // even though it does not start where the last real run ended.
    FakeFs::runs.clear();
    FakeFs::requests = 0;
    for (int i = 0; i < 5120; ++i) FakeFs::runs.push_back({1000 + i, 1});
    FakeFs::runs.push_back({9, 1});
    EXPECT_FALSE(Query());
    EXPECT_EQ(FakeFs::requests, 2);
    EXPECT_EQ(fragments, 1u);
    EXPECT_FALSE(extents[5120].isFragmented);
}

TEST_F(ExtentQuery, FailedRequests) {
    FakeFs::runs = {{100, 10}, {500, 5}};

    FakeFs::failWith = FsStatus::Failure;
    EXPECT_FALSE(Query());

    FakeFs::failWith = FsStatus::Success;
    FakeFs::pending = true;
    FakeFs::waitResult = platform::WaitResult::Timeout;
    EXPECT_FALSE(Query()) << "a pending request whose wait times out fails";

    FakeFs::waitResult = platform::WaitResult::Signalled;
    EXPECT_TRUE(Query()) << "a pending request that completes counts with its final status";
    EXPECT_EQ(fragments, 2u);
}

TEST_F(ExtentQuery, EntryThatCannotBeOpened) {
    FakeFs::runs = {{100, 10}, {500, 5}};
    extents.push_back({});
    EXPECT_FALSE(QueryFileExtents(path_ + ".gone", fragments, total, allocated, extents));
    EXPECT_EQ(fragments, 1u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(allocated, 0u);
    EXPECT_TRUE(extents.empty());
    EXPECT_EQ(FakeFs::requests, 0);
}

}  // namespace
}  // namespace tessaly
