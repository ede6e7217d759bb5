// SPDX-License-Identifier: GPL-2.0-or-later
// An Analyse that keeps files unchanged since the last scan in one piece gives the records a full
// Analyse gives, on real ext4, xfs and btrfs, whatever changed in between.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "defrag/defrag_fixture.h"
#include "engine/analysis.h"
#include "engine/subtree.h"
#include "history/scans.h"
#include "history/store.h"
#include "support/loopfs.h"

namespace tessaly::history {
namespace {

using testing::MakeContiguousFile;
using testing::MakeFragmentedFile;

int64_t ChangedNs(const std::string& path) {
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME, &sx) != 0) return -1;
    return sx.stx_ctime.tv_sec * int64_t{1'000'000'000} + sx.stx_ctime.tv_nsec;
}

// Every record of the tree, as a line of all it holds, by path.
std::map<std::string, std::string> RecordsBelow(const FolderNode& top) {
    std::vector<const FileRecord*> records;
    AppendSubtreeRecords(top, records);
    std::map<std::string, std::string> lines;
    for (const FileRecord* r : records) {
        std::ostringstream line;
        line << r->fragments << " pieces, " << r->totalClusters << "/" << r->allocatedClusters << " clusters, "
             << r->size << " bytes, inode " << r->inode << ", mtime " << r->modified.time_since_epoch().count()
             << ", ctime " << r->changed.time_since_epoch().count() << (r->hasSharedExtents ? ", shared" : "")
             << ", runs";
        for (const Extent& run : r->extents) line << " " << run.startVcn << "-" << run.endVcn << "@" << run.lcn;
        lines[r->FullPath()] = line.str();
    }
    return lines;
}

std::map<std::string, std::vector<WholeFile>> WholeBelow(const AnalysisResult& result) {
    std::map<std::string, std::vector<WholeFile>> whole;
    for (const FolderNode* folder : result.folders) {
        if (!folder->GetWholeFiles().empty()) whole[folder->GetPath()] = folder->GetWholeFiles();
    }
    return whole;
}

// Splits the middle of path's data from the rest by sharing it with twin's, which holds the
// same bytes elsewhere: the file's ctime stays as it was (measured on xfs and btrfs, kernel 7.3).
bool Dedupe(const std::string& path, const std::string& twin, uint64_t offset, uint64_t length) {
    const int source = open(twin.c_str(), O_RDONLY | O_CLOEXEC);
    const int target = open(path.c_str(), O_RDWR | O_CLOEXEC);
    alignas(file_dedupe_range) char buffer[sizeof(file_dedupe_range) + sizeof(file_dedupe_range_info)] = {};
    auto* range = reinterpret_cast<file_dedupe_range*>(buffer);
    range->src_offset = offset;
    range->src_length = length;
    range->dest_count = 1;
    range->info[0].dest_fd = target;
    range->info[0].dest_offset = offset;
    const bool ok = source >= 0 && target >= 0 && ioctl(source, FIDEDUPERANGE, range) == 0 &&
                    range->info[0].status == FILE_DEDUPE_RANGE_SAME && range->info[0].bytes_deduped == length;
    if (source >= 0) close(source);
    if (target >= 0) close(target);
    return ok;
}

class RefreshRealFs : public ::testing::TestWithParam<const char*> {};

TEST_P(RefreshRealFs, KeepsOnlyWhatCannotHaveChangedAndGivesTheFullRecords) {
    TESSALY_REQUIRE_ROOT();
    const std::string type = GetParam();
    auto volume = TestVolume::Make(type, 320);
    if (!volume) GTEST_SKIP() << type << " cannot be made here";
    const std::string a = volume->path("a/"), b = volume->path("b/");
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    // Fragmented files first, while the file system is empty.
    ASSERT_TRUE(MakeFragmentedFile(a + "frag", 6));
    ASSERT_TRUE(MakeFragmentedFile(b + "stays", 4));
    constexpr int kFiles = 100;  // per folder, 3 blocks each: mapped, and one piece
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(MakeContiguousFile(a + "f" + std::to_string(i), 3 * 4096));
        ASSERT_TRUE(MakeContiguousFile(b + "f" + std::to_string(i), 3 * 4096));
    }
    ASSERT_TRUE(MakeContiguousFile(a + "replaced", 8 * 4096));
    ASSERT_TRUE(MakeContiguousFile(a + "grown", 4 * 4096));
    // Later than the others by more than the clock's tick, which coarse ctimes share.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(MakeContiguousFile(a + "recent", 4 * 4096));
    sync();

    // The first Analyse, kept in a store.
    char pattern[] = "/tmp/tessaly-refresh-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string storePath = std::string(pattern) + "/history.sqlite";
    struct Gone {
        std::string dir;
        ~Gone() { std::filesystem::remove_all(dir); }
    } gone{pattern};
    Failure failure;
    auto store = Store::Open(storePath, Store::Mode::Write, failure);
    ASSERT_TRUE(store) << failure.detail;
    AnalysisOptions options;
    options.wholeMaps = false;  // as root, whole maps would map every file unopened anyway
    options.keepWhole = true;
    auto first = volume->FreshModel();
    ScanHeader scan = BeginScan(*first, 4096, false, false);
    const AnalysisResult firstResult = AnalyseTree(first.get(), options);
    const std::map<std::string, std::vector<WholeFile>> firstWhole = WholeBelow(firstResult);
    ASSERT_GT(SaveScan(*store, scan, *first, firstResult, 0, failure), 0) << failure.detail;
    EXPECT_TRUE(first->GetWholeFiles().empty()) << "let go once kept";
    first.reset();
    WholeBaseline baseline = store->WholeFiles(scan.id, failure);
    ASSERT_FALSE(failure) << failure.detail;
    ASSERT_EQ(baseline.byFolder.size(), 2u);
    EXPECT_EQ(baseline.byFolder[a].size(), kFiles + 3u);  // not frag: fragmented files are never kept
    EXPECT_EQ(baseline.byFolder[a], firstWhole.at(a)) << "the store gives back what the walk kept";
    // Everything written so far is settled, but for "recent": changed within the margin.
    baseline.settledBeforeNs = ChangedNs(a + "recent");

    // What changes in between: 1 % of the files rewritten, the fragmented file mended by
    // Tessaly's own defragmentation (its ctime stays), one file replaced by another of its size
    // in pieces, one grown, and "recent" split by deduplication where the file system has it.
    for (const std::string& path : {a + "f7", b + "f42"}) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(pwrite(fd, "y", 1, 4096), 1);
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
    }
    const int64_t fragChanged = ChangedNs(a + "frag");
    {
        FolderNode* folderA = nullptr;
        for (const auto& child : volume->root->GetSubfolders()) {
            if (child->GetDisplayName() == "a") folderA = child.get();
        }
        ASSERT_NE(folderA, nullptr);
        folderA->ScanFiles(true);
        std::vector<FileRecord*> frag;
        for (const auto& record : folderA->GetFiles()) {
            if (record->name == "frag") frag.push_back(record.get());
        }
        ASSERT_EQ(frag.size(), 1u);
        DefragJob job(TargetsOfRecords(frag), {}, volume->Lookup());
        std::atomic<bool> cancel{false};
        ASSERT_EQ(job.Run(cancel).defragmented, 1u);
    }
    sync();
    // Every defragmenter measured here keeps the ctime, so only the rule maps frag again; a kernel
    // that changes it needs no rule, and what the user must see below holds either way.
    if (ChangedNs(a + "frag") != fragChanged) std::printf("note: the defragmenter changed frag's ctime\n");
    ASSERT_TRUE(MakeFragmentedFile(volume->path("new"), 8));
    ASSERT_EQ(rename(volume->path("new").c_str(), (a + "replaced").c_str()), 0);
    {
        ASSERT_TRUE(MakeContiguousFile(volume->path("filler"), 64 * 4096));
        const int fd = open((a + "grown").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const std::string more(4 * 4096, 'x');
        ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
    }
    const bool deduped = type != "ext4" && Dedupe(a + "recent", b + "f0", 4096, 4096);
    // A volume or kernel without dedupe leaves that case out; the others still hold.
    if (type != "ext4" && !deduped) std::printf("note: FIDEDUPERANGE refused on %s\n", type.c_str());
    sync();

    // Again with the baseline, and afresh on a model of its own.
    options.baseline = &baseline;
    auto again = volume->FreshModel();
    const AnalysisResult quick = AnalyseTree(again.get(), options);
    options.baseline = nullptr;
    auto fresh = volume->FreshModel();
    const AnalysisResult full = AnalyseTree(fresh.get(), options);

    EXPECT_EQ(RecordsBelow(*again), RecordsBelow(*fresh));
    EXPECT_EQ(quick.files, full.files);
    EXPECT_EQ(quick.fragmented, full.fragmented);
    EXPECT_EQ(WholeBelow(quick), WholeBelow(full)) << "what the next Analyse starts from";
    const auto records = RecordsBelow(*again);
    EXPECT_FALSE(records.contains(a + "frag")) << "mended";
    EXPECT_TRUE(records.contains(a + "replaced")) << "another file of the same size";
    EXPECT_TRUE(records.contains(b + "stays"));
    if (deduped) EXPECT_TRUE(records.contains(a + "recent")) << "changed within the margin: mapped";
    // Kept: the 200 files less the two rewritten, and nothing else.
    EXPECT_EQ(quick.kept, 2u * kFiles - 2);
    EXPECT_EQ(full.kept, 0u);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RefreshRealFs, ::testing::Values("ext4", "xfs", "btrfs"),
                         [](const auto& info) { return std::string(info.param); });

// The writeback margin follows the kernel's settings, never below a minute, and none where
// periodic writeback is off.
TEST(WritebackMargin, FollowsTheKernelsWriteback) {
    char pattern[] = "/tmp/tessaly-sysctl-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    auto set = [&](const char* expire, const char* writeback) {
        std::ofstream(dir + "/dirty_expire_centisecs") << expire << "\n";
        std::ofstream(dir + "/dirty_writeback_centisecs") << writeback << "\n";
    };
    set("3000", "500");  // the kernel's defaults: 35 s
    EXPECT_EQ(WritebackMarginNs(dir), 60'000'000'000);
    set("60000", "500");
    EXPECT_EQ(WritebackMarginNs(dir), 605'000'000'000);
    set("3000", "0");
    EXPECT_EQ(WritebackMarginNs(dir), std::nullopt);
    set("", "500");
    EXPECT_EQ(WritebackMarginNs(dir), std::nullopt);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(WritebackMarginNs(dir), std::nullopt);
}

}  // namespace
}  // namespace tessaly::history
