// SPDX-License-Identifier: GPL-2.0-or-later
// Compressed files on a real btrfs: their runs and counts against the payloads that the file's
// extent items record, read independently with btrfs inspect-internal dump-tree.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/extents.h"
#include "support/loopfs.h"

namespace tessaly {
namespace {

using testing::LoopFs;

constexpr uint64_t kBlock = 4096;

struct Payload {
    uint64_t fileOffset, diskByte, diskBytes;
};

// The file's compressed extent items, in file order, as dump-tree prints them.
std::vector<Payload> PayloadsFromTree(const LoopFs& fs, const std::string& path, int tree = 5) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    std::vector<Payload> payloads;
    FILE* pipe = popen(
        ("btrfs inspect-internal dump-tree -t " + std::to_string(tree) + " " + fs.device() + " 2>/dev/null").c_str(),
        "r");
    if (!pipe) return payloads;
    const std::regex key(R"(key \((\d+) EXTENT_DATA (\d+)\))");
    const std::regex disk(R"(extent data disk byte (\d+) nr (\d+))");
    const std::regex compression(R"(extent compression (\d+))");
    char line[512];
    bool ours = false;
    Payload current{};
    std::smatch m;
    while (fgets(line, sizeof line, pipe)) {
        const std::string text(line);
        if (std::regex_search(text, m, key)) {
            ours = std::stoull(m[1]) == st.st_ino;
            current = {std::stoull(m[2]), 0, 0};
        } else if (ours && std::regex_search(text, m, disk)) {
            current.diskByte = std::stoull(m[1]);
            current.diskBytes = std::stoull(m[2]);
        } else if (ours && std::regex_search(text, m, compression) && std::stoi(m[1]) != 0) {
            payloads.push_back(current);
        }
    }
    pclose(pipe);
    return payloads;
}

// Every payload is shorter than its 128 KiB of the file, so a virtual run follows each and the
// count is 1 plus the payloads that do not start where the one before ended.
uint64_t FragmentsOf(const std::vector<Payload>& payloads) {
    uint64_t fragments = 1;
    for (size_t i = 1; i < payloads.size(); ++i) {
        if (payloads[i].diskByte !=
            payloads[i - 1].diskByte + (payloads[i - 1].diskBytes + kBlock - 1) / kBlock * kBlock) {
            ++fragments;
        }
    }
    return fragments;
}

struct Query {
    ExtentCounts counts;
    ExtentList extents;
    bool fragmented = false;
};

Query QueryOpened(const std::string& path) {
    Query q;
    platform::FileHandle file = platform::OpenEntry(path);
    q.fragmented = QueryOpenedExtents(platform::KernelExtents(), file, q.counts, q.extents);
    platform::CloseEntry(file);
    return q;
}

void ExpectRunsArePayloads(const Query& q, const std::vector<Payload>& payloads) {
    std::vector<const Extent*> real;
    uint64_t allocated = 0;
    for (const Extent& run : q.extents) {
        if (!run.isVirtual) real.push_back(&run);
        EXPECT_FALSE(run.flags & platform::run_flags::kEstimated);
    }
    ASSERT_EQ(real.size(), payloads.size());
    for (size_t i = 0; i < real.size(); ++i) {
        SCOPED_TRACE("payload " + std::to_string(i));
        EXPECT_EQ(static_cast<uint64_t>(real[i]->startVcn), payloads[i].fileOffset / kBlock);
        EXPECT_EQ(static_cast<uint64_t>(real[i]->lcn), payloads[i].diskByte / kBlock);
        EXPECT_EQ(real[i]->clusterCount, (payloads[i].diskBytes + kBlock - 1) / kBlock);
        EXPECT_TRUE(real[i]->flags & platform::run_flags::kEncoded);
        allocated += real[i]->clusterCount;
    }
    EXPECT_EQ(q.counts.allocatedClusters, allocated);
    EXPECT_TRUE(q.counts.exact);
}

bool WriteCompressible(int fd, uint64_t offset, uint64_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "the same words again and again, ";
    text.resize(bytes);
    return pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes) &&
           fsync(fd) == 0;
}

class BtrfsCompressed : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        TESSALY_REQUIRE_ROOT();
        if (!testing::HasTool("mkfs.btrfs")) GTEST_SKIP() << "mkfs.btrfs is not installed";
        std::string why;
        fs_ = LoopFs::Make("btrfs", 300, {}, std::string("compress=") + GetParam(), &why);
        ASSERT_TRUE(fs_) << why;
    }
    std::unique_ptr<LoopFs> fs_;
};

// Two files written 128 KiB at a time in turn: each payload takes one block, with the other
// file's between, so each file is 8 fragments.
void WriteInTurn(const std::string& a, const std::string& b) {
    int fa = open(a.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    int fb = open(b.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    for (uint64_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(WriteCompressible(fa, i * 131072, 131072));
        ASSERT_TRUE(WriteCompressible(fb, i * 131072, 131072));
    }
    close(fa);
    close(fb);
    testing::SyncFile(a);
}

// Eight compressed extents apart in each file. Writeback that the load of a parallel test run
// starts partway through a write splits one extent in two; the pair is then written again.
void WriteInTurnAsEightExtents(const LoopFs& fs, const std::string& a, const std::string& b, int tree = 5) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        unlink(a.c_str());
        unlink(b.c_str());
        WriteInTurn(a, b);
        if (PayloadsFromTree(fs, a, tree).size() == 8 && PayloadsFromTree(fs, b, tree).size() == 8) return;
    }
}

TEST_P(BtrfsCompressed, TwoFilesWrittenInTurn) {
    const std::string a = fs_->path("a"), b = fs_->path("b");
    WriteInTurnAsEightExtents(*fs_, a, b);
    for (const std::string& path : {a, b}) {
        SCOPED_TRACE(path);
        const std::vector<Payload> payloads = PayloadsFromTree(*fs_, path);
        ASSERT_EQ(payloads.size(), 8u) << "the fixture: eight compressed extents";
        ASSERT_EQ(FragmentsOf(payloads), 8u) << "the fixture: the payloads lie apart";
        Query q = QueryOpened(path);
        EXPECT_TRUE(q.fragmented);
        EXPECT_EQ(q.counts.fragments, 8u);
        EXPECT_EQ(q.counts.totalClusters, 256u);
        ExpectRunsArePayloads(q, payloads);
    }

    // Without the right to search the tree: FIEMAP's best estimate, which says so.
    const std::string mountPoint = fs_->root().substr(0, fs_->root().size() - 1);
    ASSERT_EQ(chmod(mountPoint.substr(0, mountPoint.rfind('/')).c_str(), 0755), 0) << "the image's folder";
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
            Query q = QueryOpened(a);
            bool flagged = !q.extents.empty();
            for (const Extent& run : q.extents) flagged = flagged && (run.flags & platform::run_flags::kEstimated);
            std::_Exit(!q.counts.exact && flagged && q.counts.totalClusters == 256 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A file written into a file system full of one-block holes: its payloads land in the holes.
TEST_P(BtrfsCompressed, FileWrittenIntoOneBlockHoles) {
    std::mt19937_64 random(7);
    std::string noise(kBlock, '\0');
    const int kFillers = 400;
    for (int i = 0; i < kFillers; ++i) {
        for (char& c : noise) c = static_cast<char>(random());
        int fd = open(fs_->path("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
        close(fd);
    }
    ASSERT_EQ(testing::Run("sync -f '" + fs_->root() + "'"), 0);
    for (int i = 0; i < kFillers; i += 2) ASSERT_EQ(unlink(fs_->path("f" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(testing::Run("sync -f '" + fs_->root() + "'"), 0);

    const std::string path = fs_->path("late");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteCompressible(fd, 0, 4 << 20));
    close(fd);
    testing::SyncFile(path);
    const std::vector<Payload> payloads = PayloadsFromTree(*fs_, path);
    // 4 MiB in 128 KiB compressed extents: 32, or one more when writeback split one under load.
    ASSERT_GE(payloads.size(), 32u) << "the fixture: compressed extents of at most 128 KiB";
    const uint64_t fragments = FragmentsOf(payloads);
    ASSERT_GT(fragments, 1u) << "the fixture: the payloads are in holes";
    Query q = QueryOpened(path);
    EXPECT_EQ(q.counts.fragments, fragments);
    EXPECT_EQ(q.counts.totalClusters, 1024u);
    ExpectRunsArePayloads(q, payloads);
    std::printf("payloads in holes: %zu extents, %llu fragments\n", payloads.size(),
                static_cast<unsigned long long>(fragments));
}

// More extent items than one answer of the tree search holds (about 770 in its 64 KiB): the
// items are read on from where the last answer ended, and every payload is found.
TEST_P(BtrfsCompressed, ItemsBeyondOneSearchAnswer) {
    const std::string path = fs_->path("long");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    constexpr uint64_t kChunk = 8 << 20, kBytes = 160 << 20;
    for (uint64_t at = 0; at < kBytes; at += kChunk) ASSERT_TRUE(WriteCompressible(fd, at, kChunk));
    close(fd);
    testing::SyncFile(path);
    const std::vector<Payload> payloads = PayloadsFromTree(*fs_, path);
    ASSERT_GE(payloads.size(), 1280u) << "the fixture: compressed extents of at most 128 KiB";
    Query q = QueryOpened(path);
    EXPECT_EQ(q.counts.totalClusters, kBytes / kBlock);
    EXPECT_EQ(q.counts.fragments, FragmentsOf(payloads));
    ExpectRunsArePayloads(q, payloads);
}

// Reflinked and snapshot copies read their own subvolume's items and count as the original; a
// file that uses only part of a compressed extent has the whole payload behind each part.
TEST_P(BtrfsCompressed, SharedAndPartlyUsedExtents) {
    ASSERT_EQ(testing::Run("btrfs -q subvolume create " + fs_->path("sv")), 0);
    const std::string a = fs_->path("sv/a");
    WriteInTurnAsEightExtents(*fs_, a, fs_->path("sv/b"), 256);
    ASSERT_EQ(testing::Run("cp --reflink=always " + a + " " + fs_->path("sv/copy")), 0);
    ASSERT_EQ(testing::Run("btrfs -q subvolume snapshot " + fs_->path("sv") + " " + fs_->path("snap")), 0);
    testing::SyncFile(a);
    const std::vector<Payload> payloads = PayloadsFromTree(*fs_, a, 256);
    ASSERT_EQ(payloads.size(), 8u) << "the fixture";
    for (const char* name : {"sv/a", "sv/copy", "snap/a"}) {
        SCOPED_TRACE(name);
        Query q = QueryOpened(fs_->path(name));
        EXPECT_EQ(q.counts.fragments, 8u);
        EXPECT_TRUE(q.counts.shared);
        ExpectRunsArePayloads(q, payloads);
    }

    // One block rewritten inside the first extent: the file now uses the first and last parts
    // of that extent, with the new block between. Each part is a run at the payload's place.
    int fd = open(a.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, std::string(kBlock, 'Q').data(), kBlock, 65536), static_cast<ssize_t>(kBlock));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    testing::SyncFile(a);
    Query q = QueryOpened(a);
    EXPECT_TRUE(q.counts.exact);
    std::vector<int64_t> places;
    for (const Extent& run : q.extents) {
        if (!run.isVirtual) places.push_back(run.lcn);
    }
    ASSERT_EQ(places.size(), 10u);
    const auto first = static_cast<int64_t>(payloads[0].diskByte / kBlock);
    EXPECT_EQ(places[0], first);
    EXPECT_EQ(places[2], first);
    EXPECT_EQ(q.counts.fragments, 10u) << "the new block and the way back to the payload are apart";
}

INSTANTIATE_TEST_SUITE_P(Methods, BtrfsCompressed, ::testing::Values("zlib", "zstd"));

}  // namespace
}  // namespace tessaly
