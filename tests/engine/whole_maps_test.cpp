// SPDX-License-Identifier: GPL-2.0-or-later
// A btrfs subvolume's tree, and an xfs volume's reverse map, read whole against FIEMAP on every
// file: the same runs for each kind of file (holes, inline, compressed, unwritten, shared by
// reflink, clone or snapshot), and an analysis that reads them gives the records of one that
// maps every file, without opening any of them.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/analysis.h"
#include "engine/extents.h"
#include "engine/volumes.h"
#include "platform/btrfs_tree.h"
#include "platform/fsmap.h"
#include "support/loopfs.h"
#include "text/unreadable_text.h"

namespace tessaly {
namespace {

using testing::LoopFs;

constexpr uint64_t kBlock = 4096;

std::string Noise(size_t bytes, unsigned seed) {
    std::string text(bytes, '\0');
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (char& c : text) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return text;
}

std::string Words(size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "the same words again and again, ";
    text.resize(bytes);
    return text;
}

bool WriteAt(const std::string& path, uint64_t offset, const std::string& data) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok =
        pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(data.size()) &&
        fsync(fd) == 0;
    close(fd);
    return ok;
}

bool CloneRange(const std::string& path, uint64_t from, uint64_t length, uint64_t to) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    file_clone_range range{fd, from, length, to};
    const bool ok = ioctl(fd, FICLONERANGE, &range) == 0 && fsync(fd) == 0;
    close(fd);
    return ok;
}

bool Allocate(const std::string& path, int mode, uint64_t offset, uint64_t length) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = fallocate(fd, mode, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0;
    close(fd);
    return ok;
}

// Each kind of file whose map the tree must give as FIEMAP does, made in folder (with a slash).
void MakeFiles(const std::string& folder) {
    ASSERT_TRUE(testing::MakeFragmentedFile(folder + "pieces", 6));
    ASSERT_TRUE(WriteAt(folder + "whole", 0, Noise(1 << 20, 1)));
    ASSERT_TRUE(testing::MakeSparseFile(folder + "holes", 1 << 20, {{0, kBlock}, {300 * 1024, 2 * kBlock}}));
    ASSERT_TRUE(WriteAt(folder + "inline", 0, Noise(1500, 2)));
    ASSERT_TRUE(WriteAt(folder + "inline-compressed", 0, Words(2000)));
    ASSERT_TRUE(WriteAt(folder + "compressed", 0, Words(1 << 20)));
    // Written in turn: each file's payloads lie apart.
    for (uint64_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(WriteAt(folder + "turn-a", i * 131072, Words(131072)));
        ASSERT_TRUE(WriteAt(folder + "turn-b", i * 131072, Words(131072)));
    }
    // One block rewritten in the middle: the parts around it still use the old extent, unshared.
    ASSERT_TRUE(WriteAt(folder + "rewritten", 0, Noise(1 << 20, 3)));
    ASSERT_TRUE(WriteAt(folder + "rewritten", 100 * kBlock, Noise(kBlock, 4)));
    // A reflinked copy, and a file that holds a clone of its own first half.
    ASSERT_TRUE(WriteAt(folder + "original", 0, Noise(1 << 20, 5)));
    ASSERT_EQ(testing::Run("cp --reflink=always '" + folder + "original' '" + folder + "copy'"), 0);
    ASSERT_TRUE(WriteAt(folder + "copy", 200 * kBlock, Noise(kBlock, 6)));
    ASSERT_TRUE(WriteAt(folder + "self-clone", 0, Noise(1 << 20, 7)));
    ASSERT_TRUE(CloneRange(folder + "self-clone", 0, 128 * 1024, 512 * 1024));
    // Allocated ahead: partly written, and beyond the end of the file.
    ASSERT_TRUE(Allocate(folder + "unwritten", 0, 0, 1 << 20));
    ASSERT_TRUE(WriteAt(folder + "unwritten", 64 * 1024, Noise(kBlock, 8)));
    ASSERT_TRUE(WriteAt(folder + "beyond-end", 0, Noise(2 * kBlock, 9)));
    ASSERT_TRUE(Allocate(folder + "beyond-end", FALLOC_FL_KEEP_SIZE, 64 * 1024, 64 * 1024));
    ASSERT_TRUE(WriteAt(folder + "empty", 0, ""));
    // Committed: a new extent's item reaches the extent tree only then (until then the tree
    // answers that the file must be mapped).
    ASSERT_EQ(testing::Run("sync -f '" + folder + "'"), 0);
}

// The runs in a form that a failed comparison prints readably.
std::string Describe(const ExtentList& extents) {
    std::string text;
    for (const Extent& e : extents) {
        text += "[" + std::to_string(e.startVcn) + "-" + std::to_string(e.endVcn) + " @" + std::to_string(e.lcn) +
                " n" + std::to_string(e.clusterCount) + (e.isVirtual ? " v" : "") + (e.isFragmented ? " F" : "") +
                " f" + std::to_string(e.flags) + "]";
    }
    return text;
}

// The maps of the volume that folderFd lives on, read whole; null, with a failure, where refused.
std::unique_ptr<platform::InodeExtents> ReadMaps(const std::string& type, int folderFd) {
    if (type == "btrfs") {
        auto tree = std::make_unique<platform::BtrfsSubvolumeExtents>();
        EXPECT_EQ(tree->Read(folderFd), 0);
        return tree;
    }
    auto reverse = std::make_unique<platform::XfsReverseMap>();
    EXPECT_EQ(reverse->Read(folderFd), 0);
    return reverse;
}

class WholeMaps : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        TESSALY_REQUIRE_ROOT();
        type_ = GetParam();
        if (!testing::HasTool("mkfs." + type_)) GTEST_SKIP() << "mkfs." << type_ << " is not installed";
        std::string why;
        // xfs names each extent's owner only with the reverse-mapping tree.
        fs_ = type_ == "btrfs" ? LoopFs::Make("btrfs", 400, {}, "compress=zstd", &why)
                               : LoopFs::Make("xfs", 400, {"-m", "rmapbt=1"}, "", &why);
        ASSERT_TRUE(fs_) << why;
    }

    // Every file of folder, mapped from the tree and by FIEMAP on its descriptor: the same runs.
    // Where a snapshot may share the leaves, the tree may answer that the file must be mapped.
    void ExpectSameRunsEachFile(const std::string& folder, const std::vector<std::string>& names,
                                bool snapshotted = false) {
        const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folderFd, 0);
        const std::unique_ptr<platform::InodeExtents> maps = ReadMaps(type_, folderFd);
        ASSERT_TRUE(maps);
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            struct stat st {};
            ASSERT_EQ(stat((folder + name).c_str(), &st), 0);
            ExtentCounts fromFile, fromMaps;
            ExtentList fileRuns, mapRuns;
            platform::FileHandle file = platform::OpenEntry(folder + name);
            ASSERT_TRUE(file.valid());
            QueryOpenedExtents(platform::KernelExtents(), file, fromFile, fileRuns);
            platform::CloseEntry(file);
            const auto endVcn = static_cast<int64_t>((st.st_size + kBlock - 1) / kBlock);
            const platform::InodeAnswer answer = QueryInodeExtents(
                *maps, st.st_ino, folderFd, kBlock, true, fromFile.fragments > 1 ? endVcn : -1, fromMaps, mapRuns);
            if (st.st_size == 0) {
                EXPECT_EQ(answer, platform::InodeAnswer::NotHeld) << "no item: the file is mapped itself";
                continue;
            }
            if (snapshotted && answer == platform::InodeAnswer::AskFile) continue;
            if (answer == platform::InodeAnswer::OnePiece) {
                EXPECT_EQ(fromFile.fragments, 1u);
                continue;
            }
            ASSERT_EQ(answer, platform::InodeAnswer::Runs);
            EXPECT_EQ(Describe(mapRuns), Describe(fileRuns));
            EXPECT_EQ(fromMaps.fragments, fromFile.fragments);
            EXPECT_EQ(fromMaps.allocatedClusters, fromFile.allocatedClusters);
            EXPECT_EQ(fromMaps.shared, fromFile.shared);
            EXPECT_TRUE(fromMaps.exact);
        }
        close(folderFd);
    }

    std::string type_;
    std::unique_ptr<LoopFs> fs_;
};

INSTANTIATE_TEST_SUITE_P(Fs, WholeMaps, ::testing::Values("btrfs", "xfs"));

const std::vector<std::string> kNames = {"pieces",     "whole",      "holes",     "inline",     "inline-compressed",
                                         "compressed", "turn-a",     "turn-b",    "rewritten",  "original",
                                         "copy",       "self-clone", "unwritten", "beyond-end", "empty"};

// What FIEMAP shows of each fixture, so that the comparison below covers every flag.
TEST_P(WholeMaps, FixturesShowEveryKindOfRun) {
    MakeFiles(fs_->root());
    const bool btrfs = type_ == "btrfs";
    std::map<std::string, uint8_t> flags;
    std::map<std::string, bool> holes;
    for (const std::string& name : kNames) {
        ExtentCounts counts;
        ExtentList runs;
        platform::FileHandle file = platform::OpenEntry(fs_->path(name));
        ASSERT_TRUE(file.valid()) << name;
        QueryOpenedExtents(platform::KernelExtents(), file, counts, runs);
        platform::CloseEntry(file);
        for (const Extent& run : runs) {
            flags[name] |= run.flags;
            holes[name] = holes[name] || (run.isVirtual && run.flags == 0);
        }
    }
    using namespace platform::run_flags;
    if (btrfs) {
        EXPECT_TRUE(flags["inline"] & kInline);
        EXPECT_TRUE((flags["inline-compressed"] & (kInline | kEncoded)) == (kInline | kEncoded));
        EXPECT_TRUE(flags["compressed"] & kEncoded);
    }
    EXPECT_TRUE(flags["unwritten"] & kUnwritten);
    EXPECT_TRUE(flags["beyond-end"] & kUnwritten);
    EXPECT_TRUE(flags["original"] & kShared);
    EXPECT_TRUE(flags["copy"] & kShared);
    EXPECT_TRUE(flags["self-clone"] & kShared);
    EXPECT_FALSE(flags["rewritten"] & kShared) << "one file at one place is not shared";
    EXPECT_TRUE(holes["holes"]);
}

TEST_P(WholeMaps, RunsOfEveryFileAsFiemapGivesThem) {
    MakeFiles(fs_->root());
    ExpectSameRunsEachFile(fs_->root(), kNames);
    // Neither read is a user's: the walk then maps every file itself.
    const std::string mountPoint = fs_->root().substr(0, fs_->root().size() - 1);
    ASSERT_EQ(chmod(mountPoint.substr(0, mountPoint.rfind('/')).c_str(), 0755), 0) << "the image's folder";
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
            const int fd = open(fs_->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int error =
                type_ == "btrfs" ? platform::BtrfsSubvolumeExtents().Read(fd) : platform::XfsReverseMap().Read(fd);
            // btrfs says EPERM; xfs answers a user without naming the owners.
            std::_Exit(error != 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    if (type_ != "btrfs") return;
    // In a subvolume of its own, and in the top one once a snapshot shares its leaves.
    ASSERT_EQ(testing::Run("btrfs -q subvolume create '" + fs_->path("sv") + "' >/dev/null"), 0);
    MakeFiles(fs_->path("sv/"));
    ExpectSameRunsEachFile(fs_->path("sv/"), kNames);
    ASSERT_EQ(testing::Run("btrfs -q subvolume snapshot '" + fs_->root() + "' '" + fs_->path("snap") + "' >/dev/null"),
              0);
    ExpectSameRunsEachFile(fs_->root(), kNames, true);
    ExpectSameRunsEachFile(fs_->path("snap/"), kNames, true);
}

std::map<std::string, std::string> Records(const AnalysisResult& result) {
    std::map<std::string, std::string> records;
    for (const FolderNode* folder : result.folders) {
        for (const auto& r : folder->GetFiles()) {
            records[r->FullPath()] = std::to_string(r->fragments) + " " + std::to_string(r->totalClusters) + " " +
                                     std::to_string(r->allocatedClusters) + " " + std::to_string(r->size) + " " +
                                     std::to_string(r->fragPercent) + (r->hasSharedExtents ? " shared" : "") +
                                     (r->exactCounts ? "" : " estimated") + " " +
                                     std::to_string(r->modified.time_since_epoch().count()) + " " +
                                     Describe(r->extents);
        }
    }
    return records;
}

FolderNode* RootOf(const LoopFs& fs) {
    for (FolderNode* gone : g_volumes.RefreshRoots().removed) delete gone;
    for (FolderNode* root : g_volumes.GetRoots()) {
        if (root->GetPath() == fs.root()) return root;
    }
    return nullptr;
}

// The analysis that reads the maps makes the records of the one that maps every file, at any
// number of readers, and opens none of the files; below a btrfs snapshot it maps what the
// extent tree cannot tell, with the same records.
TEST_P(WholeMaps, AnalysisFromTheMapsMakesTheSameRecords) {
    const bool btrfs = type_ == "btrfs";
    MakeFiles(fs_->root());
    // Enough inode numbers between the two sets of files that readers share the tree's read.
    ASSERT_EQ(mkdir(fs_->path("many").c_str(), 0755), 0);
    for (int i = 0; i < 9000; ++i) ASSERT_TRUE(WriteAt(fs_->path("many/" + std::to_string(i)), 0, ""));
    ASSERT_EQ(mkdir(fs_->path("deeper").c_str(), 0755), 0);
    MakeFiles(fs_->path("deeper/"));
    if (btrfs) {
        ASSERT_EQ(testing::Run("btrfs -q subvolume create '" + fs_->path("sv") + "' >/dev/null"), 0);
        MakeFiles(fs_->path("sv/"));
    }
    FolderNode* top = RootOf(*fs_);
    ASSERT_NE(top, nullptr);
    const VolumeHold hold(g_volumes, top);

    for (const bool snapshot : btrfs ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
        SCOPED_TRACE(snapshot ? "with a snapshot" : "without a snapshot");
        if (snapshot) {
            ASSERT_EQ(testing::Run("btrfs -q subvolume snapshot -r '" + fs_->root() + "' '" + fs_->path("snap") +
                                   "' >/dev/null"),
                      0);
        }
        AnalysisOptions walk;
        walk.wholeMaps = false;
        walk.readers = 1;
        const std::map<std::string, std::string> mapped = Records(AnalyseTree(top, walk));
        ASSERT_GE(mapped.size(), 8u) << "the fixture: fragmented files in each folder";
        for (const unsigned readers : {1u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(readers) + " readers");
            testing::OpenWatch watch;
            for (const char* name : {"pieces", "turn-a", "self-clone", "copy", "deeper/pieces"}) {
                ASSERT_TRUE(watch.Add(fs_->path(name)));
            }
            AnalysisOptions options;
            options.readers = readers;
            const AnalysisResult result = AnalyseTree(top, options);
            EXPECT_TRUE(result.unreadable.empty());
            EXPECT_EQ(Records(result), mapped);
            // Many readers walk xfs faster than one thread reads its reverse map.
            if (!snapshot && (btrfs || readers < 8)) {
                EXPECT_EQ(watch.Opens(), 0) << "mapped from the maps, not opened";
            }
        }
    }
}

// A file mounted over a name shows another file than the one the listing names, whose map the
// maps hold: the walk says it is on another mount, and so does the analysis with the maps.
TEST_P(WholeMaps, AFileMountedOverANameIsSaidAsTheWalkSaysIt) {
    MakeFiles(fs_->root());
    const testing::ScopedMount over(fs_->path("pieces"), fs_->path("whole"), "bind");
    ASSERT_TRUE(over.ok());
    FolderNode* top = RootOf(*fs_);
    ASSERT_NE(top, nullptr);
    const VolumeHold hold(g_volumes, top);
    auto said = [](const AnalysisResult& result) {
        std::vector<std::string> lines;
        for (const UnreadableEntry& entry : result.unreadable)
            lines.push_back(entry.path + ": " + UnreadableText(entry));
        return lines;
    };
    AnalysisOptions walk;
    walk.wholeMaps = false;
    walk.readers = 1;
    const AnalysisResult walked = AnalyseTree(top, walk);
    ASSERT_EQ(said(walked), std::vector<std::string>{fs_->path("whole") + ": on another mount"}) << "the fixture";
    const std::map<std::string, std::string> records = Records(walked);
    AnalysisOptions options;
    options.readers = 1;
    const AnalysisResult result = AnalyseTree(top, options);
    EXPECT_EQ(said(result), said(walked));
    EXPECT_EQ(Records(result), records);
}

}  // namespace
}  // namespace tessaly
