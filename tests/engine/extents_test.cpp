// SPDX-License-Identifier: GPL-2.0-or-later
// The fragment rule on canned runs, through a fake extent source given to the query, and the
// runs that canned FIEMAP records make.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/extents.h"
#include "platform/fiemap.h"

namespace tessaly {
namespace {

struct Run {
    int64_t lcn;
    int64_t clusters;
    uint8_t flags = 0;
};

// A file system whose every file has the same runs.
struct FakeSource final : platform::ExtentSource {
    std::vector<Run> runs;
    bool fails = false;
    mutable int reads = 0;

    bool ReadRuns(const platform::FileHandle&, platform::RunSink& sink) const override {
        ++reads;
        if (fails) {
            errno = EIO;
            return false;
        }
        int64_t vcn = 0;
        for (const Run& run : runs) {
            sink.Add({vcn, run.lcn, run.clusters, run.flags});
            vcn += run.clusters;
        }
        return true;
    }
};

class ExtentQuery : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/tessaly-extents-XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    void TearDown() override { unlink(path_.c_str()); }

    bool Query(const platform::ExtentSource& source) {
        return QueryFileExtents(path_, fragments, total, allocated, extents, source);
    }
    bool Query() { return Query(fake_); }

    std::string path_;
    uint64_t fragments = 0, total = 0, allocated = 0;
    ExtentList extents;
    FakeSource fake_;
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
        // A piece split into runs by its flags (written, then unwritten) is one fragment,
        // whether the piece lies apart or not, and the split part never takes the mark.
        {"a run continuing a discontiguous one is the same piece",
         {{100, 10}, {300, 10}, {310, 10, platform::run_flags::kUnwritten}},
         2,
         30,
         30,
         {false, true, false}},
        {"a split piece, then a piece apart",
         {{100, 1}, {500, 4}, {504, 4, platform::run_flags::kUnwritten}, {900, 2}},
         3,
         11,
         11,
         {false, true, false, true}},
        {"a split first piece",
         {{100, 4, platform::run_flags::kUnwritten}, {104, 4}, {300, 2}},
         2,
         10,
         10,
         {false, false, true}},
        {"compressed: real runs continue across virtual gaps",
         {{700, 4}, {-1, 12}, {704, 3}, {-1, 13}},
         1,
         32,
         7,
         {false, false, false, false}},
        {"a virtual run ends the effect of a discontiguous run",
         {{700, 4}, {-1, 12}, {900, 3}, {-1, 13}, {903, 5}, {-1, 11}},
         2,
         48,
         12,
         {false, false, true, false, false, false}},
        {"sparse: the first real run is never discontiguous", {{-1, 100}, {600, 10}}, 1, 110, 10, {false, false}},
        {"only virtual runs", {{-1, 8}, {-1, 8}}, 1, 16, 0, {false, false}},
        {"no runs at all", {}, 1, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.runs = c.runs;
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
    for (int i = 0; i < 5121; ++i) fake_.runs.push_back({i * 10, 1});
    EXPECT_TRUE(Query());
    EXPECT_EQ(fragments, 5121u);
    ASSERT_EQ(extents.size(), 5121u);
    EXPECT_TRUE(extents[5119].isFragmented);
    EXPECT_FALSE(extents[5120].isFragmented);
    EXPECT_EQ(extents[5120].startVcn, 5120);

    // When the last run of a chunk is not discontiguous, the next chunk's first run adds nothing,
    // even though it does not start where the last real run ended.
    fake_.runs.clear();
    for (int i = 0; i < 5120; ++i) fake_.runs.push_back({1000 + i, 1});
    fake_.runs.push_back({9, 1});
    EXPECT_FALSE(Query());
    EXPECT_EQ(fragments, 1u);
    EXPECT_FALSE(extents[5120].isFragmented);

    // Every request starts afresh, the third as the second: runs 5,120 and 10,240 begin one.
    fake_.runs.clear();
    for (int i = 0; i < 10241; ++i) fake_.runs.push_back({i * 10, 1});
    EXPECT_TRUE(Query());
    EXPECT_EQ(fragments, 10241u);
    ASSERT_EQ(extents.size(), 10241u);
    for (size_t i = 1; i < extents.size(); ++i) {
        EXPECT_EQ(extents[i].isFragmented, i % kRunsPerRequest != 0) << "run " << i;
    }
}

// A piece split into written and unwritten runs where a request ends: the split part that
// begins the next request is the same piece, and a piece apart that begins it still counts when
// the piece before it (split or not) lies apart. Pieces are counted as filefrag counts them.
TEST_F(ExtentQuery, SplitPiecesAtTheChunkBoundary) {
    constexpr uint8_t kUnwritten = platform::run_flags::kUnwritten;
    struct Case {
        const char* what;
        std::vector<struct Run> runs;
        uint64_t pieces;
    };
    std::vector<Case> cases(2);
    // 120 pieces each followed by a hole, then 4,880 pieces apart on disk, the last one split
    // by the request boundary: 5,000 pieces in 5,121 runs.
    cases[0].what = "the split part begins the second request";
    for (int i = 0; i < 120; ++i) cases[0].runs.insert(cases[0].runs.end(), {{i * 10, 1}, {-1, 1}});
    for (int i = 0; i < 4880; ++i) cases[0].runs.push_back({5000 + i * 10, 1});
    cases[0].runs.push_back({5000 + 4879 * 10 + 1, 4, kUnwritten});
    cases[0].pieces = 5000;
    // 5,119 pieces apart, the last one split, then a piece apart begins the second request.
    cases[1].what = "a piece apart begins the request after a split piece";
    for (int i = 0; i < 5119; ++i) cases[1].runs.push_back({i * 10, 1});
    cases[1].runs.push_back({5118 * 10 + 1, 4, kUnwritten});
    cases[1].runs.push_back({90000, 1});
    cases[1].pieces = 5120;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.runs.size(), 5121u);
        fake_.runs = c.runs;
        EXPECT_TRUE(Query());
        EXPECT_EQ(fragments, c.pieces);
        ASSERT_EQ(extents.size(), 5121u);
        EXPECT_FALSE(extents[5120].isFragmented) << "the first run of a request";
    }
}

TEST_F(ExtentQuery, FailedRead) {
    fake_.runs = {{100, 10}, {500, 5}};
    fake_.fails = true;
    EXPECT_FALSE(Query());
    EXPECT_EQ(fake_.reads, 1);
    fake_.fails = false;
    EXPECT_TRUE(Query());
    EXPECT_EQ(fragments, 2u);
}

TEST_F(ExtentQuery, EntryThatCannotBeOpened) {
    fake_.runs = {{100, 10}, {500, 5}};
    extents.push_back({});
    EXPECT_FALSE(QueryFileExtents(path_ + ".gone", fragments, total, allocated, extents, fake_));
    EXPECT_EQ(fragments, 1u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(allocated, 0u);
    EXPECT_TRUE(extents.empty());
    EXPECT_EQ(fake_.reads, 0);
}

// FIEMAP records into runs, on canned kernel answers: what ext4, xfs and btrfs really return
// (split records, whole extents before the requested start, compressed payloads, data not placed
// yet, answers that stop short), fed through the query so the counts are checked too.

namespace run_flags = platform::run_flags;

constexpr uint64_t kCluster = 4096;

// A record in clusters: logical start, physical start, length, FIEMAP flags.
struct Rec {
    uint64_t logical, physical, length;
    uint32_t flags = 0;
};

// The file's records as the kernel holds them, answered the way the chosen file system does.
struct CannedKernel {
    static inline std::vector<Rec> records;
    static inline bool wholeBeforeStart = false;  // btrfs; ext4 and xfs clip to the requested start
    static inline uint32_t maxPerAnswer = UINT_MAX;
    static inline bool lastFlag = true;   // false: the records stop without LAST (a file cut meanwhile)
    static inline int interruptions = 0;  // answers that fail with EINTR first
    static inline int calls = 0;
    static inline platform::PayloadLength lengths;  // empty: payload lengths unknown, as for a user

    static int Answer(struct fiemap& request) {
        ++calls;
        if (interruptions > 0) {
            --interruptions;
            return EINTR;
        }
        request.fm_mapped_extents = 0;
        const uint32_t room = std::min(request.fm_extent_count, maxPerAnswer);
        for (size_t i = 0; i < records.size() && request.fm_mapped_extents < room; ++i) {
            const Rec& r = records[i];
            uint64_t logical = r.logical * kCluster, physical = r.physical * kCluster, length = r.length * kCluster;
            if (logical + length <= request.fm_start) continue;
            if (logical < request.fm_start && !wholeBeforeStart && !(r.flags & FIEMAP_EXTENT_ENCODED)) {
                const uint64_t cut = request.fm_start / kCluster * kCluster - logical;
                logical += cut;
                physical += cut;
                length -= cut;
            }
            fiemap_extent& e = request.fm_extents[request.fm_mapped_extents++];
            e = {};
            e.fe_logical = logical;
            e.fe_physical = physical;
            e.fe_length = length;
            e.fe_flags = r.flags | (lastFlag && i + 1 == records.size() ? FIEMAP_EXTENT_LAST : 0);
        }
        return 0;
    }

    struct Source final : platform::ExtentSource {
        bool ReadRuns(const platform::FileHandle&, platform::RunSink& sink) const override {
            return platform::FiemapRuns(&Answer, kCluster, sink, lengths);
        }
    };

    static void Reset() {
        records.clear();
        wholeBeforeStart = false;
        maxPerAnswer = UINT_MAX;
        lastFlag = true;
        interruptions = 0;
        calls = 0;
        lengths = {};
    }
};

// The engine's query over the runs of canned records.
class FiemapRuns : public ExtentQuery {
protected:
    void SetUp() override {
        ExtentQuery::SetUp();
        CannedKernel::Reset();
    }
    bool Query() { return ExtentQuery::Query(canned_); }

    CannedKernel::Source canned_;
};

// Collects the runs a source hands on.
struct RunList final : platform::RunSink {
    std::vector<platform::ExtentRun> runs;
    void Add(const platform::ExtentRun& run) override { runs.push_back(run); }
};

// A run expected: clusters, LCN (-1 virtual), mark, flags.
struct Want {
    int64_t clusters, lcn;
    bool marked = false;
    uint8_t flags = 0;
};

struct RecordCase {
    const char* what;
    std::vector<Rec> records;
    bool wholeBeforeStart;
    std::vector<Want> runs;
    uint64_t fragments;
};

TEST_F(FiemapRuns, RecordsIntoRuns) {
    const uint32_t kEnc = FIEMAP_EXTENT_ENCODED;
    const uint32_t kDelalloc = FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;
    const std::vector<RecordCase> cases = {
        {"one record, as most files are", {{0, 100, 8}}, false, {{8, 100}}, 1},
        {"one record after a hole", {{3, 100, 5}}, false, {{3, kVirtualLcn}, {5, 100}}, 1},
        {"ext4 splits one extent into records that continue each other",
         {{0, 100, 4}, {4, 104, 4}, {8, 108, 2}},
         false,
         {{10, 100}},
         1},
        {"records apart on disk are runs of their own",
         {{0, 100, 4}, {4, 300, 4}},
         false,
         {{4, 100}, {4, 300, true}},
         2},
        {"a hole before, between and inside",
         {{2, 100, 2}, {6, 102, 2}},
         false,
         {{2, kVirtualLcn}, {2, 100}, {2, kVirtualLcn}, {2, 102}},
         1},
        {"unwritten and shared records keep their flags and are not joined to others",
         {{0, 100, 2},
          {2, 102, 2, FIEMAP_EXTENT_UNWRITTEN},
          {4, 104, 2, FIEMAP_EXTENT_SHARED},
          {6, 106, 2, FIEMAP_EXTENT_SHARED}},
         false,
         {{2, 100}, {2, 102, false, run_flags::kUnwritten}, {4, 104, false, run_flags::kShared}},
         1},
        {"delayed allocation: virtual, and it ends the effect of a discontiguous run",
         {{0, 100, 2}, {2, 500, 2}, {4, 0, 2, kDelalloc}, {6, 502, 2}},
         false,
         {{2, 100}, {2, 500, true}, {2, kVirtualLcn, false, run_flags::kDelayed}, {2, 502}},
         2},
        {"inline data is virtual",
         {{0, 0, 1, FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED}},
         false,
         {{1, kVirtualLcn, false, run_flags::kInline}},
         1},
        {"compressed payloads back to back: bounded by the next payload's place",
         {{0, 700, 32, kEnc}, {32, 704, 32, kEnc}},
         true,
         {{4, 700, false, run_flags::kEncoded | run_flags::kEstimated},
          {28, kVirtualLcn, false, run_flags::kEncoded | run_flags::kEstimated},
          // The last payload's length is unknown: its whole logical length.
          {32, 704, false, run_flags::kEncoded | run_flags::kEstimated}},
         1},
        {"a piece preallocated elsewhere and written in part is one fragment",
         {{0, 100, 1}, {1, 500, 4}, {5, 504, 4, FIEMAP_EXTENT_UNWRITTEN}},
         false,
         {{1, 100}, {4, 500, true}, {4, 504, false, run_flags::kUnwritten}},
         2},
        {"btrfs returns records again that the last one already covered",
         {{0, 100, 8}, {4, 104, 4}, {8, 300, 2}},
         true,
         {{8, 100}, {2, 300, true}},
         2},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.what);
        CannedKernel::Reset();
        CannedKernel::records = c.records;
        CannedKernel::wholeBeforeStart = c.wholeBeforeStart;
        EXPECT_EQ(Query(), c.fragments > 1);
        EXPECT_EQ(fragments, c.fragments);
        const std::vector<Want>& want = c.runs;
        ASSERT_EQ(extents.size(), want.size());
        int64_t vcn = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE("run " + std::to_string(i));
            EXPECT_EQ(extents[i].startVcn, vcn);
            EXPECT_EQ(extents[i].clusterCount, static_cast<uint64_t>(want[i].clusters));
            EXPECT_EQ(extents[i].lcn, want[i].lcn);
            EXPECT_EQ(extents[i].isFragmented, want[i].marked);
            EXPECT_EQ(extents[i].flags, want[i].flags);
            vcn = extents[i].endVcn;
        }
    }
}

// 3,000 one-cluster pieces apart on disk, with a one-cluster hole between each two: 5,999 runs.
// The second request begins at run 5,120 (a piece), which carries no mark, and since run 5,119
// is a hole it adds no fragment either: 2,999.
TEST_F(FiemapRuns, PiecesBetweenHolesChunkAtExactlyTheRequestSize) {
    for (bool btrfs : {false, true}) {
        SCOPED_TRACE(btrfs ? "whole records" : "clipped records");
        CannedKernel::Reset();
        CannedKernel::wholeBeforeStart = btrfs;
        for (uint64_t i = 0; i < 3000; ++i) CannedKernel::records.push_back({2 * i, 1000 + 2 * i, 1});
        EXPECT_TRUE(Query());
        ASSERT_EQ(extents.size(), 5999u);
        EXPECT_EQ(fragments, 2999u);
        EXPECT_EQ(total, 5999u);
        EXPECT_EQ(allocated, 3000u);
        EXPECT_TRUE(extents[5118].isFragmented);
        EXPECT_TRUE(extents[5119].isVirtual);
        EXPECT_EQ(extents[5120].startVcn, 5120);
        EXPECT_FALSE(extents[5120].isVirtual);
        EXPECT_FALSE(extents[5120].isFragmented);
        EXPECT_TRUE(extents[5122].isFragmented);
    }
}

// Every record apart from the one before, more records than one answer holds: the first request
// of the count still ends at exactly 5,120 runs, whether the kernel answers in full buffers
// without LAST or in short answers, and however often an answer is interrupted.
TEST_F(FiemapRuns, ChunksOfExactlyTheRequestSizeWhateverTheAnswers) {
    for (uint32_t perAnswer : {UINT_MAX, 5120u, 1000u, 7u}) {
        SCOPED_TRACE("records per answer: " + std::to_string(perAnswer));
        CannedKernel::Reset();
        CannedKernel::maxPerAnswer = perAnswer;
        CannedKernel::interruptions = 2;
        for (uint64_t i = 0; i < 5200; ++i) CannedKernel::records.push_back({i, 10 * i, 1});
        EXPECT_TRUE(Query());
        ASSERT_EQ(extents.size(), 5200u);
        EXPECT_EQ(fragments, 5200u);
        for (size_t i = 1; i < extents.size(); ++i) {
            EXPECT_EQ(extents[i].isFragmented, i != kRunsPerRequest) << "run " << i;
        }
    }
}

// One extent reported in 6,000 records that continue each other (ext4's split records, past a
// full answer): one run, read through the full buffer to its end.
TEST_F(FiemapRuns, SplitRecordsPastAFullAnswerAreOneRun) {
    for (uint64_t i = 0; i < 6000; ++i) CannedKernel::records.push_back({i, 100 + i, 1});
    EXPECT_FALSE(Query());
    EXPECT_GT(CannedKernel::calls, 1) << "the records fill more than one answer";
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0].clusterCount, 6000u);
}

// A request of the count that ends at a compressed payload: the next begins at its virtual rest,
// which is not counted apart; answers of a few records each, as btrfs returns them whole.
TEST_F(FiemapRuns, RequestBeginningInsideACompressedExtent) {
    CannedKernel::wholeBeforeStart = true;
    CannedKernel::maxPerAnswer = 7;
    CannedKernel::records.push_back({0, 999, 1});
    for (uint64_t i = 0; i < 2600; ++i) {
        CannedKernel::records.push_back({1 + 32 * i, 1000 + 8 * i, 32, FIEMAP_EXTENT_ENCODED});
    }
    EXPECT_FALSE(Query());
    ASSERT_EQ(extents.size(), 1u + 2 * 2600 - 1) << "the last payload takes its whole length";
    EXPECT_EQ(extents[5119].lcn, 1000 + 8 * 2559);
    EXPECT_EQ(extents[5119].clusterCount, 8u);
    EXPECT_TRUE(extents[5120].isVirtual);
    EXPECT_EQ(extents[5120].startVcn, 1 + 32 * 2559 + 8);
    EXPECT_EQ(extents[5120].clusterCount, 24u);
    EXPECT_EQ(extents[5121].lcn, 1000 + 8 * 2560);
    EXPECT_EQ(total, 1u + 32 * 2600);
}

// Payload lengths that are known (from btrfs's extent items) make exact runs: the payload at its
// place, the rest of the logical length virtual, nothing estimated. A file that uses less of an
// extent than the payload takes maps all of its part to the payload.
TEST_F(FiemapRuns, KnownPayloadLengths) {
    CannedKernel::wholeBeforeStart = true;
    CannedKernel::records = {{0, 700, 32, FIEMAP_EXTENT_ENCODED},
                             {32, 702, 32, FIEMAP_EXTENT_ENCODED},
                             {64, 800, 2, FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_SHARED}};
    const platform::PayloadLength lengths = [](const fiemap_extent& e, uint64_t& diskBytes) {
        diskBytes = e.fe_physical == 700 * kCluster ? 1 : e.fe_physical == 702 * kCluster ? 3 * kCluster : 8 * kCluster;
        return true;
    };
    RunList got;
    ASSERT_TRUE(platform::FiemapRuns(&CannedKernel::Answer, kCluster, got, lengths));
    const std::vector<platform::ExtentRun> want = {{0, 700, 1, run_flags::kEncoded},
                                                   {1, kVirtualLcn, 31, run_flags::kEncoded},
                                                   {32, 702, 3, run_flags::kEncoded},
                                                   {35, kVirtualLcn, 29, run_flags::kEncoded},
                                                   {64, 800, 2, run_flags::kEncoded | run_flags::kShared}};
    ASSERT_EQ(got.runs.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.runs[i].logical, want[i].logical) << i;
        EXPECT_EQ(got.runs[i].physical, want[i].physical) << i;
        EXPECT_EQ(got.runs[i].length, want[i].length) << i;
        EXPECT_EQ(got.runs[i].flags, want[i].flags) << i;
    }
}

// Files written a payload at a time in turn: each guess reaches over the other files' payloads up
// to the file's own next one, so alone the file looks like one piece. Bounded by where the other
// files' runs begin, the runs and counts are those the payloads' true lengths give.
TEST_F(FiemapRuns, EstimatesBoundedByOtherFilesPlaces) {
    struct Case {
        const char* what;
        uint64_t payloads;
        uint64_t stride;     // clusters from one payload of the file to its next
        uint64_t payload;    // each payload's true length
        bool othersBetween;  // another file's payload starts right after each of this one's
        bool aloneFragmented;
        uint64_t fragments;  // once bounded
    };
    const Case cases[] = {
        {"two files written in turn", 8, 18, 9, true, false, 8},
        {"nothing between: the guess stands", 8, 9, 9, false, false, 1},
        // 5,400 runs, the first of the second request never counted apart, as in the true map.
        {"2,700 payloads in turn, past one request", 2700, 2, 1, true, false, 2699},
        {"payloads far apart: each guess takes its whole logical length", 3, 64, 5, true, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CannedKernel::Reset();
        CannedKernel::wholeBeforeStart = true;
        std::vector<int64_t> others;
        for (uint64_t i = 0; i < c.payloads; ++i) {
            const uint64_t place = 1000 + c.stride * i;
            CannedKernel::records.push_back({32 * i, place, 32, FIEMAP_EXTENT_ENCODED});
            if (c.othersBetween) others.push_back(static_cast<int64_t>(place + c.payload));
        }
        EXPECT_EQ(Query(), c.aloneFragmented);
        ExtentCounts counts;
        ExtentList bounded = extents;
        EXPECT_EQ(BoundEstimatedRuns(bounded, others, counts), c.othersBetween);

        CannedKernel::Reset();
        CannedKernel::lengths = [&c](const fiemap_extent&, uint64_t& diskBytes) {
            diskBytes = c.payload * kCluster;
            return true;
        };
        CannedKernel::wholeBeforeStart = true;
        for (uint64_t i = 0; i < c.payloads; ++i) {
            CannedKernel::records.push_back({32 * i, 1000 + c.stride * i, 32, FIEMAP_EXTENT_ENCODED});
        }
        Query();
        if (!c.othersBetween) continue;
        EXPECT_EQ(counts.fragments, c.fragments);
        EXPECT_EQ(counts.fragments, fragments);
        EXPECT_EQ(counts.allocatedClusters, allocated);
        EXPECT_EQ(counts.totalClusters, total);
        EXPECT_FALSE(counts.exact);
        ASSERT_EQ(bounded.size(), extents.size());
        for (size_t i = 0; i < bounded.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(bounded[i].startVcn, extents[i].startVcn);
            EXPECT_EQ(bounded[i].endVcn, extents[i].endVcn);
            EXPECT_EQ(bounded[i].lcn, extents[i].lcn);
            EXPECT_EQ(bounded[i].isFragmented, extents[i].isFragmented);
            EXPECT_EQ(bounded[i].flags, extents[i].flags | run_flags::kEstimated);
        }
    }

    // A run beginning where the payload begins (a reflinked copy) or where it ends says nothing
    // of its length; exact runs are never cut.
    CannedKernel::Reset();
    CannedKernel::wholeBeforeStart = true;
    CannedKernel::records = {
        {0, 1000, 32, FIEMAP_EXTENT_ENCODED}, {32, 1020, 32, FIEMAP_EXTENT_ENCODED}, {64, 1100, 40}};
    Query();
    ExtentCounts counts;
    const std::vector<int64_t> edges = {1000, 1020, 1052, 1110};
    EXPECT_FALSE(BoundEstimatedRuns(extents, edges, counts));
}

TEST_F(FiemapRuns, AnswersThatEndTheLoop) {
    // Records that stop without LAST, then an answer without records: the file was cut meanwhile.
    CannedKernel::records = {{0, 100, 2}, {2, 300, 2}};
    CannedKernel::lastFlag = false;
    EXPECT_TRUE(Query());
    EXPECT_EQ(extents.size(), 2u);
    EXPECT_EQ(CannedKernel::calls, 2);

    // An answer that does not get past where the last one ended is not asked again.
    CannedKernel::Reset();
    std::vector<fiemap_extent> seen;
    int calls = 0;
    auto stuck = [&calls](struct fiemap& request) {
        ++calls;
        request.fm_mapped_extents = 1;
        request.fm_extents[0] = {};
        request.fm_extents[0].fe_logical = 0;
        request.fm_extents[0].fe_length = kCluster;
        return 0;
    };
    EXPECT_TRUE(platform::ReadFiemapRecords(stuck, kCluster, 0, [&seen](const fiemap_extent& e) {
        seen.push_back(e);
        return true;
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.size(), 1u);

    // A refusal fails the query.
    auto refuse = [](struct fiemap&) { return EOPNOTSUPP; };
    RunList none;
    errno = 0;
    EXPECT_FALSE(platform::FiemapRuns(refuse, kCluster, none));
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_TRUE(none.runs.empty());
    errno = 0;
    EXPECT_FALSE(platform::ReadFiemapRecords(refuse, 0, 0, [](const fiemap_extent&) { return true; }));
    EXPECT_EQ(errno, EOPNOTSUPP);
}

}  // namespace
}  // namespace tessaly
