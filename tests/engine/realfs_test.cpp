// SPDX-License-Identifier: GPL-2.0-or-later
// The engine on real ext4, xfs and btrfs images: extent maps, folder scans and the volume
// registry against what the kernel and filefrag say. Each test makes its own small image.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "engine/extents.h"
#include "engine/records.h"
#include "engine/volumes.h"
#include "support/loopfs.h"
#include "text/list_texts.h"
#include "text/unreadable_text.h"

namespace tessaly {
namespace {

using testing::CountExtentsWithFilefrag;
using testing::HasTool;
using testing::LoopFs;
using testing::MakeContiguousFile;
using testing::MakeFragmentedFile;
using testing::MakeSparseFile;
using testing::ReadExtentsWithFilefrag;
using testing::ScopedMount;
using testing::SyncFile;
using testing::WriteFile;

constexpr uint64_t kMiB = 1 << 20;

std::string WithoutSlash(const std::string& root) { return root.substr(0, root.size() - 1); }

// An empty folder outside the images, for mounting on; removed at the end (after the mounts
// declared later have gone).
struct TempFolder {
    std::string path;
    TempFolder() {
        char name[] = "/tmp/tessaly-mnt-XXXXXX";
        if (mkdtemp(name)) path = name;
        EXPECT_FALSE(path.empty());
    }
    ~TempFolder() { rmdir(path.c_str()); }
};

// The registry's root for the image; null when it is not listed.
FolderNode* RootOf(const LoopFs& fs) {
    // Each test mounts images of its own: the registry learns of them as the desktop does, so
    // that the tests also pass one after another in one process.
    for (FolderNode* gone : g_volumes.RefreshRoots().removed) delete gone;
    for (FolderNode* root : g_volumes.GetRoots()) {
        if (root->GetPath() == fs.root()) return root;
    }
    return nullptr;
}

FolderNode* Child(FolderNode& folder, const std::string& name) {
    for (const auto& child : folder.GetSubfolders()) {
        if (child->GetDisplayName() == name) return child.get();
    }
    return nullptr;
}

std::set<std::string> SubfolderNames(FolderNode& folder) {
    std::set<std::string> names;
    for (const auto& child : folder.GetSubfolders()) names.insert(child->GetDisplayName());
    return names;
}

std::map<std::string, const FileRecord*> RecordsByName(const FileList& files) {
    std::map<std::string, const FileRecord*> records;
    for (const auto& record : files) records[record->name] = record.get();
    return records;
}

struct Query {
    bool fragmented = false;
    uint64_t fragments = 0;
    uint64_t totalClusters = 0;
    uint64_t allocatedClusters = 0;
    ExtentList extents;
};

Query QueryPath(const std::string& path) {
    Query q;
    q.fragmented = QueryFileExtents(path, q.fragments, q.totalClusters, q.allocatedClusters, q.extents);
    return q;
}

// Invariants of any run list: back to back from VCN 0; virtual runs have no clusters on disk and
// are never marked; the real runs are the file's extents as filefrag lists them; the counters
// add up.
void ExpectRunsMatchDisk(const std::string& path, const Query& q) {
    std::vector<testing::FilefragExtent> disk = ReadExtentsWithFilefrag(path);
    std::vector<testing::FilefragExtent> real;
    int64_t vcn = 0;
    uint64_t total = 0, allocated = 0;
    for (size_t i = 0; i < q.extents.size(); ++i) {
        const Extent& run = q.extents[i];
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(run.startVcn, vcn);
        EXPECT_EQ(run.clusterCount, static_cast<uint64_t>(run.endVcn - run.startVcn));
        EXPECT_EQ(run.isVirtual, run.lcn == kVirtualLcn);
        if (run.isVirtual) {
            EXPECT_FALSE(run.isFragmented);
        } else {
            EXPECT_GE(run.lcn, 0);
            real.push_back({run.startVcn, run.lcn, static_cast<int64_t>(run.clusterCount)});
            allocated += run.clusterCount;
        }
        total += run.clusterCount;
        vcn = run.endVcn;
    }
    EXPECT_EQ(q.totalClusters, total);
    EXPECT_EQ(q.allocatedClusters, allocated);
    ASSERT_EQ(real.size(), disk.size()) << "real runs against filefrag -v's extents";
    for (size_t i = 0; i < real.size(); ++i) {
        EXPECT_EQ(real[i].logical, disk[i].logical) << "extent " << i;
        EXPECT_EQ(real[i].physical, disk[i].physical) << "extent " << i;
        EXPECT_EQ(real[i].length, disk[i].length) << "extent " << i;
    }
}

// For files whose every piece lies apart from the one before it.
void ExpectEveryLaterRealRunFragmented(const Query& q) {
    bool first = true;
    for (size_t i = 0; i < q.extents.size(); ++i) {
        if (q.extents[i].isVirtual) continue;
        EXPECT_EQ(q.extents[i].isFragmented, !first) << "run " << i;
        first = false;
    }
}

TEST(RealFsExt4, RunsOfEachKindOfFile) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make("ext4", 64, {"-b", "4096", "-L", "lbl"}, "", &why);
    ASSERT_TRUE(fs) << why;

    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;
        uint64_t fragments;
        uint64_t totalClusters;
        uint64_t allocatedClusters;
        size_t virtualRuns;
    };
    // Pieces of 2 blocks after the first file: its filler leaves 1-block holes that must not
    // take a later file's pieces.
    const Case cases[] = {
        {"fragmented", [](const std::string& p) { return MakeFragmentedFile(p, 12); }, 12, 12, 12, 0},
        {"contiguous", [](const std::string& p) { return MakeContiguousFile(p, 256 << 10); }, 1, 64, 64, 0},
        {"empty", [](const std::string& p) { return WriteFile(p, ""); }, 1, 0, 0, 0},
        // Holes before, between and after the data: the trailing one is there because the file
        // is fragmented (its two pieces lie apart on disk).
        {"sparse",
         [](const std::string& p) {
             return MakeSparseFile(p, 10 * kMiB, {{1 * kMiB, 64 << 10}, {5 * kMiB, 64 << 10}});
         },
         2, 2560, 32, 3},
        // A fragmented file that ends in a hole, without any hole between its pieces.
        {"fragmented-then-hole",
         [](const std::string& p) { return MakeFragmentedFile(p, 4, 4096, 2) && truncate(p.c_str(), 1 * kMiB) == 0; },
         4, 256, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fs->path(c.name);
        ASSERT_TRUE(c.make(path));
        SyncFile(path);
        Query q = QueryPath(path);
        EXPECT_EQ(q.fragments, c.fragments);
        EXPECT_EQ(q.fragmented, c.fragments > 1);
        EXPECT_EQ(q.totalClusters, c.totalClusters);
        EXPECT_EQ(q.allocatedClusters, c.allocatedClusters);
        EXPECT_EQ(std::count_if(q.extents.begin(), q.extents.end(), [](const Extent& e) { return e.isVirtual; }),
                  static_cast<long>(c.virtualRuns));
        if (c.totalClusters == 0) {
            EXPECT_TRUE(q.extents.empty());
        }
        if (c.virtualRuns > 0) {
            EXPECT_TRUE(q.extents.back().isVirtual) << "the trailing hole";
        }
        ExpectRunsMatchDisk(path, q);
        ExpectEveryLaterRealRunFragmented(q);
        if (c.virtualRuns == 0) {  // filefrag says 0 for an empty file; a fragment count starts at 1
            EXPECT_EQ(static_cast<int>(q.fragments), std::max(1, CountExtentsWithFilefrag(path)));
        }
    }
}

struct FsCase {
    const char* name;
    const char* type;
    uint64_t sizeMiB;
    std::vector<std::string> mkfsOptions;
    unsigned blockSize;
    bool analyseFolders;
    bool tinyFileInline;  // a 17-byte file's data lives in the inode or the metadata tree
};

void PrintTo(const FsCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<LoopFs> MakeOrSkip(const FsCase& c, std::string& why) {
    if (!HasTool(std::string("mkfs.") + c.type)) return nullptr;
    return LoopFs::Make(c.type, c.sizeMiB, c.mkfsOptions, "", &why);
}

const FsCase kExt4{"ext4", "ext4", 64, {"-b", "4096"}, 4096, true, false};
const FsCase kXfs{"xfs", "xfs", 300, {}, 4096, true, false};
const FsCase kBtrfs{"btrfs", "btrfs", 128, {}, 4096, false, true};

std::string CaseName(const ::testing::TestParamInfo<FsCase>& info) { return info.param.name; }

class RealFsLongFile : public ::testing::TestWithParam<FsCase> {};

// 5,200 extents do not fit one 5,120-run request: the second request continues where the first
// stopped. ext4 and xfs clip a record that begins before the requested start; btrfs returns it
// whole.
TEST_P(RealFsLongFile, MoreExtentsThanOneRequestHolds) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = MakeOrSkip(GetParam(), why);
    if (!fs && why.empty()) GTEST_SKIP() << "mkfs." << GetParam().type << " is not installed";
    ASSERT_TRUE(fs) << why;
    const std::string path = fs->path("many");
    constexpr unsigned kExtents = 5200;
    ASSERT_TRUE(MakeFragmentedFile(path, kExtents));
    SyncFile(path);
    ASSERT_EQ(CountExtentsWithFilefrag(path), static_cast<int>(kExtents)) << "the fixture itself";

    Query q = QueryPath(path);
    EXPECT_TRUE(q.fragmented);
    EXPECT_EQ(q.fragments, kExtents);
    EXPECT_EQ(q.totalClusters, kExtents);
    ASSERT_EQ(q.extents.size(), kExtents);
    ExpectRunsMatchDisk(path, q);
    // The first run of a request carries no mark of its own (it still adds its fragment, since
    // the run before it was discontiguous), and the second request begins at run 5,120.
    for (size_t i = 1; i < q.extents.size(); ++i) {
        EXPECT_EQ(q.extents[i].isFragmented, i != kRunsPerRequest) << "run " << i;
    }
    EXPECT_EQ(q.extents[kRunsPerRequest].startVcn, kRunsPerRequest);
}

// 3,000 one-block pieces apart on disk, a one-block hole between each two: 5,999 runs. Run 5,120
// begins the second request, so it is not marked, and it adds no fragment since the run before
// it is a hole: 2,999 fragments.
TEST_P(RealFsLongFile, PiecesBetweenHolesAcrossTheRequestBoundary) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = MakeOrSkip(GetParam(), why);
    if (!fs && why.empty()) GTEST_SKIP() << "mkfs." << GetParam().type << " is not installed";
    ASSERT_TRUE(fs) << why;
    const std::string path = fs->path("holes");
    ASSERT_TRUE(MakeFragmentedFile(path, 3000, 4096, 1, 1));
    SyncFile(path);
    std::vector<testing::FilefragExtent> disk = ReadExtentsWithFilefrag(path);
    ASSERT_EQ(disk.size(), 3000u) << "the fixture itself";
    for (size_t i = 1; i < disk.size(); ++i) {
        ASSERT_EQ(disk[i].logical, 2 * static_cast<int64_t>(i)) << "the fixture: piece " << i;
        ASSERT_NE(disk[i].physical, disk[i - 1].physical + disk[i - 1].length) << "the fixture: piece " << i;
    }

    Query q = QueryPath(path);
    ASSERT_EQ(q.extents.size(), 5999u);
    ExpectRunsMatchDisk(path, q);
    EXPECT_EQ(q.fragments, 2999u);
    EXPECT_TRUE(q.fragmented);
    EXPECT_TRUE(q.extents[5118].isFragmented);
    EXPECT_TRUE(q.extents[5119].isVirtual);
    EXPECT_FALSE(q.extents[5119].isFragmented);
    EXPECT_FALSE(q.extents[5120].isVirtual);
    EXPECT_FALSE(q.extents[5120].isFragmented);
    EXPECT_EQ(q.extents[5120].startVcn, 5120);
    EXPECT_TRUE(q.extents[5121].isVirtual);
    EXPECT_TRUE(q.extents[5122].isFragmented);
}

INSTANTIATE_TEST_SUITE_P(Types, RealFsLongFile, ::testing::Values(kExt4, kXfs, kBtrfs), CaseName);

// ext4 keeps at most 32,767 unwritten blocks in one on-disk extent, and FIEMAP reports them split
// or joined depending on what its extent-status cache holds; the file counts the same either way.
TEST(RealFsExt4, LongFileCountsTheSameBeforeAndAfterCaching) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    // No backup superblocks, so nothing of the file system's own sits inside the file's range.
    auto fs = LoopFs::Make("ext4", 512, {"-b", "4096", "-O", "sparse_super2", "-E", "num_backup_sb=0"}, "", &why);
    ASSERT_TRUE(fs) << why;
    const std::string path = fs->path("long");
    {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fallocate(fd, 0, 0, 140 * kMiB), 0);
        fsync(fd);
        close(fd);
    }
    ASSERT_TRUE(fs->MountAgain());
    ASSERT_EQ(testing::Run("test $(filefrag -v '" + path + "' | grep -cE '^ +[0-9]+:') -ge 2"), 0)
        << "the fixture: right after mounting, FIEMAP splits the range into several records";
    // Usually one range; the allocator may still split it when other work loads the machine.
    const int pieces = CountExtentsWithFilefrag(path);
    ASSERT_GE(pieces, 1);
    ASSERT_TRUE(fs->MountAgain());
    for (const char* when : {"first query after mounting", "second query"}) {
        SCOPED_TRACE(when);
        Query q = QueryPath(path);
        EXPECT_EQ(q.fragments, static_cast<uint64_t>(pieces));
        EXPECT_EQ(q.fragmented, pieces > 1);
        EXPECT_EQ(q.extents.size(), static_cast<size_t>(pieces));
        EXPECT_EQ(q.totalClusters, 140 * kMiB / 4096);
        EXPECT_EQ(q.allocatedClusters, 140 * kMiB / 4096);
    }
}

TEST(RealFsExt4, FolderScanOfAwkwardEntries) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make("ext4", 128, {"-b", "4096", "-L", "lbl"}, "", &why);
    ASSERT_TRUE(fs) << why;
    const std::string scan = fs->path("scan/");
    ASSERT_EQ(mkdir(scan.c_str(), 0755), 0);

    // Fragmented files first, on the fresh file system; later ones in 2-block pieces, which the
    // 1-block holes of earlier fillers cannot take.
    ASSERT_TRUE(MakeFragmentedFile(scan + "frag", 5, 4096, 64));  // 1,280 KiB
    const std::string badName =
        "bad\xff\xfe"
        "name";
    ASSERT_TRUE(MakeFragmentedFile(scan + badName, 3, 4096, 2));
    ASSERT_TRUE(MakeFragmentedFile(scan + ".x", 3, 4096, 2));  // hidden: neither counted nor recorded
    ASSERT_TRUE(MakeContiguousFile(scan + "contig", 100 << 10));
    ASSERT_TRUE(MakeSparseFile(scan + "sparse", 10 * kMiB, {{1 * kMiB, 64 << 10}, {5 * kMiB, 64 << 10}}));
    ASSERT_TRUE(WriteFile(scan + "empty", ""));
    ASSERT_EQ(mkfifo((scan + "pipe").c_str(), 0644), 0);  // opening it without O_NONBLOCK would hang
    ASSERT_EQ(symlink("loop", (scan + "loop").c_str()), 0);
    ASSERT_EQ(symlink("frag", (scan + "tofrag").c_str()), 0);
    ASSERT_EQ(symlink("sub", (scan + "tosub").c_str()), 0);
    ASSERT_EQ(mkdir((scan + "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((scan + ".hidden").c_str(), 0755), 0);

    // Two folders grown in turn with long names get their blocks interleaved.
    ASSERT_EQ(mkdir((scan + "dirA").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((scan + "dirB").c_str(), 0755), 0);
    const std::string longName(200, 'n');
    for (int i = 0; i < 1500; ++i) {
        for (const char* dir : {"dirA/", "dirB/"}) {
            int fd = open((scan + dir + longName + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
    }
    SyncFile(scan + "dirA");
    const int dirAExtents = CountExtentsWithFilefrag(scan + "dirA");
    const int dirBExtents = CountExtentsWithFilefrag(scan + "dirB");
    ASSERT_GT(dirAExtents, 1) << "the fixture: dirA is fragmented";
    ASSERT_GT(dirBExtents, 1) << "the fixture: dirB is fragmented";

    // A folder chain down to a path of nearly 4,000 bytes, a fragmented file at the bottom.
    std::string deep = scan + "deep/";
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    std::vector<std::string> chain;
    while (deep.size() < 3980) {
        chain.push_back(
            std::string(std::min<size_t>(199, 3980 - deep.size()), static_cast<char>('a' + chain.size() % 26)));
        deep += chain.back() + "/";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
    }
    ASSERT_TRUE(MakeFragmentedFile(deep + "bottom", 3, 4096, 2));

    // A mount inside: dirA bound onto mnt. Crossing it would find a fragmented folder there.
    ASSERT_EQ(mkdir((scan + "mnt").c_str(), 0755), 0);
    ScopedMount bound(scan + "dirA", scan + "mnt", "bind");
    ASSERT_TRUE(bound.ok());
    SyncFile(scan + "frag");

    FolderNode* root = RootOf(*fs);
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(g_volumes.FindVolume(root).analyseFolders);
    FolderNode* folder = Child(*root, "scan");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(SubfolderNames(*folder), (std::set<std::string>{"deep", "dirA", "dirB", "sub"}));

    const FileList& files = folder->ScanFiles(true);
    EXPECT_EQ(folder->GetFileCount(), 5) << "frag, the odd name, contig, sparse, empty";
    auto records = RecordsByName(files);
    std::set<std::string> names;
    for (const auto& [name, record] : records) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"frag", badName, "sparse", "dirA", "dirB"}));

    struct Expected {
        std::string name;
        bool isFolder;
        uint64_t fragments;
        uint64_t sizeKb;
        const char* sizeText;
    };
    struct stat dirAStat {
    }, dirBStat{};
    ASSERT_EQ(stat((scan + "dirA").c_str(), &dirAStat), 0);
    ASSERT_EQ(stat((scan + "dirB").c_str(), &dirBStat), 0);
    const Expected expected[] = {
        {"frag", false, 5, 1280, "1,280 KB"},
        {badName, false, 3, 24, "24 KB"},
        {"sparse", false, 2, 10240, "10,240 KB"},
        // A folder's Size is empty.
        {"dirA", true, static_cast<uint64_t>(dirAExtents), static_cast<uint64_t>(dirAStat.st_size >> 10), ""},
        {"dirB", true, static_cast<uint64_t>(dirBExtents), static_cast<uint64_t>(dirBStat.st_size >> 10), ""},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        auto it = records.find(e.name);
        ASSERT_NE(it, records.end());
        const FileRecord& r = *it->second;
        EXPECT_EQ(r.isFolder, e.isFolder);
        EXPECT_EQ(r.fragments, e.fragments);
        EXPECT_EQ(FragmentsText(r), std::to_string(e.fragments));
        EXPECT_EQ(r.sizeKb, e.sizeKb);
        EXPECT_EQ(RecordSizeText(r), e.sizeText);
        EXPECT_EQ(FragPercentText(r), std::to_string(r.fragPercent) + " %");
        EXPECT_EQ(r.extents.size() >= e.fragments, true);
        EXPECT_EQ(r.FullPath(), scan + e.name);
        struct statx sx {};
        ASSERT_EQ(statx(AT_FDCWD, r.FullPath().c_str(), AT_SYMLINK_NOFOLLOW, STATX_MTIME | STATX_BTIME, &sx), 0);
        const auto asRecorded = [](const statx_timestamp& t) {
            return std::chrono::floor<FileTime::duration>(std::chrono::sys_time<std::chrono::nanoseconds>(
                std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
        };
        EXPECT_EQ(r.modified, asRecorded(sx.stx_mtime));
        EXPECT_NE(FileTimeText(r.modified), "Unknown");
        EXPECT_NE(r.accessed, FileTime{});
        EXPECT_TRUE(r.hasCreated) << "ext4 records birth times";
        EXPECT_EQ(r.created, asRecorded(sx.stx_btime));
    }
    EXPECT_EQ(records.at("frag")->totalClusters, 320u);
    EXPECT_EQ(FragPercentText(*records.at("frag")), "1 %");

    // Down the chain by GetSubfolders, as the tree and Analyse reach it.
    FolderNode* node = Child(*folder, "deep");
    for (const std::string& name : chain) {
        ASSERT_NE(node, nullptr);
        node = Child(*node, name);
    }
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetPath(), deep);
    const FileList& bottom = node->ScanFiles(true);
    EXPECT_EQ(node->GetFileCount(), 1);
    ASSERT_EQ(bottom.size(), 1u);
    EXPECT_EQ(bottom[0]->name, "bottom");
    EXPECT_EQ(bottom[0]->fragments, 3u);
    EXPECT_GT(bottom[0]->FullPath().size(), 3980u);
}

// The registry on the machine's real mount table, with our images mounted in it.
TEST(RealFsRegistry, ImagesShowOnceWithTheirLabels) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto labelled = LoopFs::Make("ext4", 32, {"-L", "lbl"}, "", &why);
    ASSERT_TRUE(labelled) << why;
    auto unlabelled = LoopFs::Make("ext4", 32, {}, "", &why);
    ASSERT_TRUE(unlabelled) << why;
    ASSERT_EQ(mkdir(labelled->path("sub").c_str(), 0755), 0);
    TempFolder bindTarget, secondMount;
    ScopedMount bound(labelled->path("sub"), bindTarget.path, "bind");
    ASSERT_TRUE(bound.ok());
    ScopedMount again(labelled->device(), secondMount.path, "ext4");
    ASSERT_TRUE(again.ok());

    FolderNode* root = RootOf(*labelled);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetDisplayName(), WithoutSlash(labelled->root()));
    EXPECT_EQ(g_volumes.FindVolume(root).label, "lbl");
    FolderNode* plain = RootOf(*unlabelled);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(g_volumes.FindVolume(plain).label, "");
    for (FolderNode* r : g_volumes.GetRoots()) {
        EXPECT_NE(r->GetPath(), bindTarget.path + "/") << "a bind mount of a subfolder is no second root";
        EXPECT_NE(r->GetPath(), secondMount.path + "/") << "a second mount of the device is no second root";
    }

    for (const LoopFs* fs : {labelled.get(), unlabelled.get()}) {
        const VolumeInfo& volume = g_volumes.FindVolume(RootOf(*fs));
        EXPECT_TRUE(volume.analyseFolders);
        EXPECT_EQ(volume.volumeHandle, -1) << "nothing held while no work runs";
        const VolumeHold work(g_volumes, RootOf(*fs));
        ASSERT_GE(volume.volumeHandle, 0);
        struct stat held {
        }, mounted{};
        ASSERT_EQ(fstat(volume.volumeHandle, &held), 0) << "the descriptor is open";
        ASSERT_EQ(stat(fs->root().c_str(), &mounted), 0);
        EXPECT_EQ(held.st_dev, mounted.st_dev);
        EXPECT_EQ(held.st_ino, mounted.st_ino);
    }
}

// A subfolder bound elsewhere and the disk mounted a second time: paths named through them are
// read on those mounts, as part of the disk's volume, and the tree still shows the disk once.
TEST(RealFsRegistry, BindMountsAndSecondMountsAreReadAsPartOfTheirDisk) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto disk = LoopFs::Make("ext4", 32, {}, "", &why);
    ASSERT_TRUE(disk) << why;
    ASSERT_EQ(mkdir(disk->path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(disk->path("sub/deeper").c_str(), 0755), 0);
    ASSERT_TRUE(MakeFragmentedFile(disk->path("sub/deeper/frag"), 4));
    TempFolder bindTarget, secondMount, tmpfs;
    ScopedMount bound(disk->path("sub"), bindTarget.path, "bind");
    ASSERT_TRUE(bound.ok());
    ScopedMount again(disk->device(), secondMount.path, "ext4");
    ASSERT_TRUE(again.ok());
    ScopedMount memory("tmpfs", tmpfs.path, "tmpfs");
    ASSERT_TRUE(memory.ok());

    FolderNode* root = RootOf(*disk);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(g_volumes.VolumeRootOf(disk->path("sub/deeper/")), root) << "the disk's own mount";
    const size_t roots = g_volumes.GetRoots().size();
    struct stat diskStat {};
    ASSERT_EQ(stat(disk->root().c_str(), &diskStat), 0);
    const struct {
        std::string place;
        std::string deeper;  // sub/deeper through that mount
    } mounts[] = {{bindTarget.path + "/", "deeper/"}, {secondMount.path + "/", "sub/deeper/"}};
    for (const auto& m : mounts) {
        SCOPED_TRACE(m.place);
        FolderNode* top = g_volumes.VolumeRootOf(m.place + m.deeper);
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(top->GetPath(), m.place);
        EXPECT_EQ(g_volumes.GetRoots().size(), roots) << "no second root";
        EXPECT_TRUE(g_volumes.FindVolume(top).analyseFolders) << "ext4's folders, as at the disk's own root";
        AnalysisResult result = AnalyseTree(top, {});
        ASSERT_TRUE(result.unreadable.empty()) << UnreadableText(result.unreadable.front());
        std::set<std::string> fragmented;
        for (const FolderNode* folder : result.folders) {
            for (const auto& record : folder->GetFiles()) {
                if (!record->isFolder) fragmented.insert(record->FullPath());
            }
        }
        EXPECT_EQ(fragmented, std::set<std::string>{m.place + m.deeper + "frag"});
        const VolumeHold work(g_volumes, top);
        EXPECT_EQ(platform::DeviceOf(g_volumes.FindVolume(top).volumeHandle), diskStat.st_dev);
    }
    EXPECT_EQ(g_volumes.VolumeRootOf(tmpfs.path + "/"), nullptr) << "a RAM disk is no local disk";
    EXPECT_EQ(g_volumes.VolumeRootOf("/proc/self/"), nullptr);
}

class RealFsEachType : public ::testing::TestWithParam<FsCase> {};

// The same small folder on each file system: one fragmented file, one contiguous, a tiny one, a
// subfolder, a FIFO and a link. Clusters are the file system's blocks, whatever their size;
// without d_type in the directory every entry's type comes from a stat instead; inline data has
// no clusters of its own.
TEST_P(RealFsEachType, FragmentedFileAndFolderAnalysis) {
    TESSALY_REQUIRE_ROOT();
    const FsCase& c = GetParam();
    if (!HasTool(std::string("mkfs.") + c.type)) GTEST_SKIP() << "mkfs." << c.type << " is not installed";
    std::vector<std::string> options = c.mkfsOptions;
    options.insert(options.end(), {"-L", "lbl"});
    std::string why;
    auto fs = LoopFs::Make(c.type, c.sizeMiB, options, "", &why);
    ASSERT_TRUE(fs) << why;
    constexpr unsigned kExtents = 9;
    ASSERT_TRUE(MakeFragmentedFile(fs->path("frag"), kExtents, c.blockSize));
    ASSERT_TRUE(MakeContiguousFile(fs->path("contig"), 64 << 10));
    ASSERT_TRUE(WriteFile(fs->path("tiny"), "seventeen bytes!\n"));
    ASSERT_EQ(mkdir(fs->path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fs->path("pipe").c_str(), 0644), 0);
    ASSERT_EQ(symlink("frag", fs->path("tofrag").c_str()), 0);
    SyncFile(fs->path("frag"));

    Query q = QueryPath(fs->path("frag"));
    EXPECT_EQ(q.fragments, kExtents);
    EXPECT_EQ(q.totalClusters, kExtents) << "one block per piece";
    EXPECT_EQ(static_cast<int>(q.fragments), CountExtentsWithFilefrag(fs->path("frag")));
    ExpectRunsMatchDisk(fs->path("frag"), q);
    ExpectEveryLaterRealRunFragmented(q);

    Query tiny = QueryPath(fs->path("tiny"));
    EXPECT_EQ(tiny.fragments, 1u);
    ASSERT_EQ(tiny.extents.size(), 1u);
    EXPECT_EQ(tiny.extents[0].isVirtual, c.tinyFileInline);
    EXPECT_EQ(tiny.totalClusters, 1u);
    EXPECT_EQ(tiny.allocatedClusters, c.tinyFileInline ? 0u : 1u);

    FolderNode* root = RootOf(*fs);
    ASSERT_NE(root, nullptr);
    const VolumeInfo& volume = g_volumes.FindVolume(root);
    EXPECT_EQ(volume.label, "lbl");
    EXPECT_EQ(volume.analyseFolders, c.analyseFolders);

    std::set<std::string> subfolders = SubfolderNames(*root);
    subfolders.erase("lost+found");
    EXPECT_EQ(subfolders, std::set<std::string>{"sub"});
    auto records = RecordsByName(root->ScanFiles(true));
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records.count("frag"), 1u);
    EXPECT_EQ(records.at("frag")->fragments, kExtents);
    EXPECT_EQ(records.at("frag")->sizeKb, kExtents * c.blockSize / 1024);
    EXPECT_EQ(root->GetFileCount(), 3) << "frag, contig and tiny; not the FIFO, not the link";
}

class RealFsSplitPiece : public ::testing::TestWithParam<FsCase> {};

// Block 0 in one place, blocks 1..8 preallocated together elsewhere and 1..4 written: the kernel
// reports the written and the unwritten part apart, yet they are one piece on disk, as filefrag
// counts them: 2 fragments, only the piece apart marked, in the query and in the folder's record.
TEST_P(RealFsSplitPiece, WrittenAndUnwrittenPartsAreOnePiece) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = MakeOrSkip(GetParam(), why);
    if (!fs && why.empty()) GTEST_SKIP() << "mkfs." << GetParam().type << " is not installed";
    ASSERT_TRUE(fs) << why;
    const std::string path = fs->path("split");
    const off_t block = GetParam().blockSize;
    {
        const int file = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        const int filler = open(fs->path("filler").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_GE(filler, 0);
        const std::string data(static_cast<size_t>(5 * block), 'w');
        EXPECT_EQ(fallocate(file, 0, 0, block), 0);
        EXPECT_EQ(fallocate(filler, 0, 0, 4 * block), 0);
        EXPECT_EQ(fallocate(file, 0, block, 8 * block), 0);
        EXPECT_EQ(pwrite(file, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        EXPECT_EQ(fsync(file), 0);
        close(filler);
        close(file);
        unlink(fs->path("filler").c_str());
    }
    SyncFile(path);
    const std::vector<testing::FilefragExtent> disk = ReadExtentsWithFilefrag(path);
    ASSERT_EQ(disk.size(), 2u) << "the fixture: block 0, then blocks 1..8 together elsewhere";
    ASSERT_EQ(disk[1].logical, 1);
    ASSERT_EQ(disk[1].length, 8);

    Query q = QueryPath(path);
    ASSERT_EQ(CountExtentsWithFilefrag(path), 2);
    EXPECT_EQ(q.fragments, 2u);
    EXPECT_EQ(q.allocatedClusters, 9u);
    ASSERT_EQ(q.extents.size(), 3u) << "written and unwritten runs stay listed apart";
    EXPECT_FALSE(q.extents[0].isFragmented);
    EXPECT_TRUE(q.extents[1].isFragmented);
    EXPECT_FALSE(q.extents[2].isFragmented);
    EXPECT_EQ(q.extents[1].flags & platform::run_flags::kUnwritten, 0);
    EXPECT_NE(q.extents[2].flags & platform::run_flags::kUnwritten, 0);

    FolderNode* root = RootOf(*fs);
    ASSERT_NE(root, nullptr);
    auto records = RecordsByName(root->ScanFiles(true));
    ASSERT_EQ(records.count("split"), 1u);
    EXPECT_EQ(records.at("split")->fragments, 2u);
}

INSTANTIATE_TEST_SUITE_P(Types, RealFsSplitPiece, ::testing::Values(kExt4, kXfs, kBtrfs), CaseName);

INSTANTIATE_TEST_SUITE_P(
    Types, RealFsEachType,
    ::testing::Values(kExt4, FsCase{"ext4_1k_blocks", "ext4", 64, {"-b", "1024"}, 1024, true, false},
                      FsCase{"ext4_without_dtype", "ext4", 64, {"-b", "4096", "-O", "^filetype"}, 4096, true, false},
                      FsCase{"ext4_inline_data", "ext4", 64, {"-b", "4096", "-O", "inline_data"}, 4096, true, true},
                      kXfs, kBtrfs),
    CaseName);

// xfs answers FIEMAP for no folder, but its block map holds their extents: a folder of 3,000
// entries grown in turn with another is in pieces, as xfs_io's bmap lists them, and the folder
// scan records it.
TEST(RealFsXfs, FolderExtentsFromTheBlockMap) {
    TESSALY_REQUIRE_ROOT();
    if (!HasTool("mkfs.xfs") || !HasTool("xfs_io")) GTEST_SKIP() << "xfs tools are not installed";
    std::string why;
    auto fs = LoopFs::Make("xfs", 300, {"-L", "lbl"}, "", &why);
    ASSERT_TRUE(fs) << why;
    for (const char* folder : {"big", "other"}) ASSERT_EQ(mkdir(fs->path(folder).c_str(), 0755), 0);
    for (int i = 0; i < 3000; ++i) {
        for (const char* folder : {"big", "other"}) {
            const std::string name =
                fs->path(std::string(folder) + "/an-entry-with-a-longer-name-" + std::to_string(i));
            int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
    }
    ASSERT_EQ(testing::Run("sync -f '" + fs->root() + "'"), 0);

    // xfs_io's list, in 512-byte units: "N: [from..to]: start..end".
    std::vector<testing::FilefragExtent> disk;
    FILE* pipe = popen(("xfs_io -r -c 'bmap' " + fs->path("big")).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256];
    while (fgets(line, sizeof line, pipe)) {
        long long from, to, start, end;
        if (std::sscanf(line, " %*d: [%lld..%lld]: %lld..%lld", &from, &to, &start, &end) == 4) {
            disk.push_back({from / 8, start / 8, (to - from + 1) / 8});
        }
    }
    pclose(pipe);
    ASSERT_GT(disk.size(), 2u) << "the fixture: the folder is in pieces";
    uint64_t fragments = 1;
    for (size_t i = 1; i < disk.size(); ++i) {
        ASSERT_EQ(disk[i].logical, disk[i - 1].logical + disk[i - 1].length) << "the fixture: no holes";
        if (disk[i].physical != disk[i - 1].physical + disk[i - 1].length) ++fragments;
    }

    Query q = QueryPath(WithoutSlash(fs->path("big/")));
    ASSERT_EQ(q.extents.size(), disk.size());
    for (size_t i = 0; i < disk.size(); ++i) {
        EXPECT_EQ(q.extents[i].startVcn, disk[i].logical) << i;
        EXPECT_EQ(q.extents[i].lcn, disk[i].physical) << i;
        EXPECT_EQ(static_cast<int64_t>(q.extents[i].clusterCount), disk[i].length) << i;
    }
    EXPECT_EQ(q.fragments, fragments);
    EXPECT_GT(q.fragments, 1u);

    FolderNode* root = RootOf(*fs);
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(g_volumes.FindVolume(root).analyseFolders);
    auto records = RecordsByName(root->ScanFiles(true));
    ASSERT_EQ(records.count("big"), 1u);
    EXPECT_TRUE(records.at("big")->isFolder);
    EXPECT_EQ(records.at("big")->fragments, fragments);
    std::printf("xfs folder of 3,000 entries: %zu extents, %llu fragments\n", disk.size(),
                static_cast<unsigned long long>(fragments));
}

// A subvolume changes st_dev without being a mount: it is an ordinary subfolder.
TEST(RealFsBtrfs, SubvolumeIsASubfolder) {
    TESSALY_REQUIRE_ROOT();
    if (!HasTool("mkfs.btrfs") || !HasTool("btrfs")) GTEST_SKIP() << "btrfs tools are not installed";
    std::string why;
    auto fs = LoopFs::Make("btrfs", 128, {}, "", &why);
    ASSERT_TRUE(fs) << why;
    ASSERT_EQ(testing::Run("btrfs -q subvolume create '" + fs->path("sv") + "' >/dev/null"), 0);
    ASSERT_EQ(mkdir(fs->path("plain").c_str(), 0755), 0);
    ASSERT_TRUE(MakeFragmentedFile(fs->path("sv/frag"), 4));
    SyncFile(fs->path("sv/frag"));

    // The subvolume mounted a second time on its own: the same file system, shown once.
    TempFolder elsewhere;
    ScopedMount subvolume(fs->device(), elsewhere.path, "btrfs", "subvol=sv");
    ASSERT_TRUE(subvolume.ok());

    FolderNode* root = RootOf(*fs);
    ASSERT_NE(root, nullptr);
    for (FolderNode* r : g_volumes.GetRoots()) EXPECT_NE(r->GetPath(), elsewhere.path + "/");
    EXPECT_EQ(SubfolderNames(*root), (std::set<std::string>{"plain", "sv"}));
    FolderNode* sv = Child(*root, "sv");
    ASSERT_NE(sv, nullptr);
    const FileList& files = sv->ScanFiles(true);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]->fragments, 4u);
}

// A compressed file written at once: its payloads lie back to back, so it is one piece with the
// saved space as virtual runs, not dozens of fragments.
TEST(RealFsBtrfs, CompressedFileIsNotDozensOfFragments) {
    TESSALY_REQUIRE_ROOT();
    if (!HasTool("mkfs.btrfs")) GTEST_SKIP() << "mkfs.btrfs is not installed";
    std::string why;
    auto fs = LoopFs::Make("btrfs", 128, {}, "compress=zstd", &why);
    ASSERT_TRUE(fs) << why;
    std::string text;
    while (text.size() < 4 * kMiB) text += "line " + std::to_string(text.size() % 977) + " of a compressible file\n";
    text.resize(4 * kMiB);
    ASSERT_TRUE(WriteFile(fs->path("text"), text));
    std::string noise(1 * kMiB, '\0');
    uint64_t state = 88172645463325252ULL;
    for (char& byte : noise) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        byte = static_cast<char>(state);
    }
    ASSERT_TRUE(WriteFile(fs->path("noise"), noise));
    SyncFile(fs->path("text"));
    ASSERT_GT(CountExtentsWithFilefrag(fs->path("text")), 8) << "the fixture: many encoded extents";

    Query q = QueryPath(fs->path("text"));
    EXPECT_LE(q.fragments, 2u);
    EXPECT_EQ(q.totalClusters, 1024u);
    EXPECT_LT(q.allocatedClusters, q.totalClusters / 4);
    ASSERT_GT(q.extents.size(), 16u);
    // Each compressed extent is its payload (a real run) and the room it saves (a virtual run).
    // One that saved nothing, as writeback under load can leave at the end of a batch, is its
    // payload alone.
    size_t saved = 0;
    for (size_t i = 0; i < q.extents.size(); ++i) {
        if (!q.extents[i].isVirtual) continue;
        ++saved;
        EXPECT_TRUE(i > 0 && !q.extents[i - 1].isVirtual) << "saved space follows its payload; run " << i;
    }
    EXPECT_GT(saved, 8u);

    Query random = QueryPath(fs->path("noise"));
    EXPECT_EQ(random.fragments, 1u);
    EXPECT_FALSE(random.fragmented);
    EXPECT_EQ(random.allocatedClusters, 256u);
}

// Analysis only reads: with strictatime every read would set the access time.
TEST(RealFsExt4, AnalysisLeavesTimesAlone) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make("ext4", 32, {"-b", "4096"}, "strictatime", &why);
    ASSERT_TRUE(fs) << why;
    ASSERT_EQ(mkdir(fs->path("d").c_str(), 0755), 0);
    ASSERT_TRUE(MakeFragmentedFile(fs->path("d/frag"), 4));
    ASSERT_TRUE(MakeContiguousFile(fs->path("d/contig"), 8192));
    const std::vector<std::string> watched = {fs->root(), fs->path("d"), fs->path("d/frag"), fs->path("d/contig")};
    // Times far in the past, so that any access would visibly move them.
    const struct timespec past[2] = {{978307200, 0}, {978307200, 0}};
    for (const std::string& path : watched) ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
    SyncFile(fs->path("d/frag"));

    auto times = [&]() {
        std::vector<std::array<int64_t, 6>> all;
        for (const std::string& path : watched) {
            struct statx sx {};
            EXPECT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_ATIME | STATX_MTIME | STATX_CTIME, &sx), 0);
            all.push_back({sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec, sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec,
                           sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec});
        }
        return all;
    };
    const auto before = times();

    FolderNode* root = RootOf(*fs);
    ASSERT_NE(root, nullptr);
    root->GetSubfolders();
    root->ScanFiles(true);
    FolderNode* d = Child(*root, "d");
    ASSERT_NE(d, nullptr);
    d->GetSubfolders();
    EXPECT_EQ(d->ScanFiles(true).size(), 1u);
    const auto after = times();
    for (size_t i = 0; i < watched.size(); ++i) {
        EXPECT_EQ(after[i], before[i]) << watched[i] << ": atime, mtime, ctime";
    }

    // The fixture can tell: a plain read moves the access time.
    char byte;
    int fd = open(fs->path("d/contig").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(read(fd, &byte, 1), 1);
    close(fd);
    EXPECT_NE(times()[3][0], before[3][0]);
}

// The desktop program runs as a user who owns few of the files it analyses: the kernel refuses
// O_NOATIME on them (EPERM), so they are opened without it; a folder it may not read gives
// nothing. Runs in a child process that has become nobody.
TEST(RealFsExt4, AnalysisAsAnotherUser) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make("ext4", 32, {"-b", "4096"}, "", &why);
    ASSERT_TRUE(fs) << why;
    const std::string mountPoint = WithoutSlash(fs->root());
    ASSERT_EQ(chmod(mountPoint.substr(0, mountPoint.rfind('/')).c_str(), 0755), 0) << "the image's folder";
    ASSERT_EQ(mkdir(fs->path("d").c_str(), 0755), 0);
    ASSERT_TRUE(MakeFragmentedFile(fs->path("d/frag"), 4));
    ASSERT_TRUE(MakeContiguousFile(fs->path("d/contig"), 8192));
    ASSERT_EQ(mkdir(fs->path("d/private").c_str(), 0700), 0);
    ASSERT_TRUE(MakeFragmentedFile(fs->path("d/private/frag"), 3));
    SyncFile(fs->path("d/frag"));

    EXPECT_EXIT(
        {
            auto fail = [](const char* what) {
                std::fprintf(stderr, "as nobody: %s\n", what);
                std::_Exit(1);
            };
            if (setgid(65534) != 0 || setuid(65534) != 0) fail("cannot become nobody");
            FolderNode* root = RootOf(*fs);
            if (!root) fail("the image is not among the roots");
            FolderNode* d = Child(*root, "d");
            if (!d) fail("d is not listed");
            if (SubfolderNames(*d) != std::set<std::string>{"private"}) fail("private is not listed");
            const FileList& files = d->ScanFiles(true);
            if (files.size() != 1 || files[0]->name != "frag" || files[0]->fragments != 4) {
                fail("d/frag is not recorded with 4 fragments");
            }
            if (d->GetFileCount() != 2) fail("d does not count 2 files");
            FolderNode* secret = Child(*d, "private");
            if (!secret->ScanFiles(true).empty() || secret->GetFileCount() != 0)
                fail("the unreadable folder has records");
            if (!secret->GetSubfolders().empty()) fail("the unreadable folder has subfolders");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RealFsExt4, FolderRemovedAfterListingLeavesNothing) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make("ext4", 32, {"-b", "4096"}, "", &why);
    ASSERT_TRUE(fs) << why;
    ASSERT_EQ(mkdir(fs->path("gone").c_str(), 0755), 0);
    ASSERT_TRUE(MakeFragmentedFile(fs->path("gone/frag"), 3));
    SyncFile(fs->path("gone/frag"));

    FolderNode* root = RootOf(*fs);
    ASSERT_NE(root, nullptr);
    FolderNode* gone = Child(*root, "gone");
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(gone->ScanFiles(true).size(), 1u);
    ASSERT_EQ(gone->GetFileCount(), 1);

    ASSERT_EQ(testing::Run("rm -rf '" + fs->path("gone") + "'"), 0);
    EXPECT_TRUE(gone->ScanFiles(true).empty());
    EXPECT_EQ(gone->GetFileCount(), 0);
    EXPECT_TRUE(gone->ScanFiles(false).empty());
}

}  // namespace
}  // namespace tessaly
