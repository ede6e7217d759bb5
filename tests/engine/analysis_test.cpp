// SPDX-License-Identifier: GPL-2.0-or-later
// The tree analysis on real images: which entries it takes, and what it says of those it cannot read.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/analysis.h"
#include "engine/extents.h"
#include "engine/volumes.h"
#include "platform/entry.h"
#include "support/loopfs.h"
#include "text/unreadable_text.h"

namespace tessaly {
namespace {

using testing::LoopFs;
using testing::MakeContiguousFile;
using testing::MakeFragmentedFile;

// beforeOpenFolder: called just before each folder of the walk is opened.
AnalysisOptions Readers(unsigned readers, void (*beforeOpenFolder)(int, const char*) = nullptr) {
    AnalysisOptions options;
    options.readers = readers;
    if (beforeOpenFolder) options.beforeOpenFolder = beforeOpenFolder;
    return options;
}

// Each folder analysed (relative to the top) with the names of its records.
std::map<std::string, std::set<std::string>> Analysed(const std::string& top, const AnalysisResult& result) {
    std::map<std::string, std::set<std::string>> out;
    for (const FolderNode* folder : result.folders) {
        auto& names = out[folder->GetPath().substr(top.size())];
        for (const auto& record : folder->GetFiles()) names.insert(record->name);
    }
    return out;
}

struct HiddenGuard {
    ~HiddenGuard() { SetHiddenEntries(false); }
};

TEST(Analysis, HiddenEntriesOnlyWhenAsked) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make("ext4", 32, {"-b", "4096"}, "", &why);
    ASSERT_TRUE(fs) << why;
    ASSERT_EQ(rmdir(fs->path("lost+found").c_str()), 0);
    ASSERT_EQ(mkdir(fs->path(".cache").c_str(), 0755), 0);
    ASSERT_TRUE(MakeFragmentedFile(fs->path(".cache/frag"), 3));
    ASSERT_EQ(mkdir(fs->path("vis").c_str(), 0755), 0);
    ASSERT_TRUE(MakeFragmentedFile(fs->path("vis/.frag"), 3));
    ASSERT_TRUE(MakeFragmentedFile(fs->path("vis/frag"), 3));
    ASSERT_TRUE(MakeContiguousFile(fs->path("vis/.plain"), 100));
    ASSERT_EQ(testing::Run("sync -f '" + fs->root() + "'"), 0);

    HiddenGuard guard;
    const struct {
        bool hidden;
        std::map<std::string, std::set<std::string>> analysed;
        uint64_t files;
    } cases[] = {
        {false, {{"", {}}, {"vis/", {"frag"}}}, 1},
        {true, {{"", {}}, {".cache/", {"frag"}}, {"vis/", {".frag", "frag"}}}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hidden);
        SetHiddenEntries(c.hidden);
        EXPECT_EQ(IsListedName(".x"), c.hidden);
        EXPECT_FALSE(IsListedName(".")) << "never the folder itself";
        EXPECT_FALSE(IsListedName(".."));
        for (unsigned readers : {1u, 4u}) {
            FolderNode top("top", fs->root(), nullptr);  // a model that has never listed the tree
            AnalysisResult result = AnalyseTree(&top, Readers(readers));
            EXPECT_EQ(Analysed(fs->root(), result), c.analysed);
            EXPECT_EQ(result.files, c.files);
            EXPECT_EQ(result.counted, static_cast<int>(c.analysed.size()));
            EXPECT_TRUE(result.unreadable.empty());
        }
    }
}

// As an ordinary user: a folder and a file it may not read are named once each, with the reason,
// and everything else is analysed.
TEST(Analysis, UnreadableEntriesWithTheirReasons) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make("ext4", 32, {"-b", "4096"}, "", &why);
    ASSERT_TRUE(fs) << why;
    const std::string mountPoint = fs->root().substr(0, fs->root().size() - 1);
    ASSERT_EQ(chmod(mountPoint.substr(0, mountPoint.rfind('/')).c_str(), 0755), 0) << "the image's folder";
    ASSERT_EQ(rmdir(fs->path("lost+found").c_str()), 0);
    ASSERT_EQ(mkdir(fs->path("private").c_str(), 0700), 0);
    ASSERT_TRUE(MakeFragmentedFile(fs->path("private/frag"), 3));
    ASSERT_TRUE(MakeFragmentedFile(fs->path("frag"), 3));
    // More than one block: a file of one block is known unfragmented from its statx, never opened.
    ASSERT_TRUE(MakeContiguousFile(fs->path("locked"), 100000));
    ASSERT_EQ(chmod(fs->path("locked").c_str(), 0), 0);
    ASSERT_TRUE(testing::WriteFile(fs->path("locked-small"), "one block"));
    ASSERT_EQ(chmod(fs->path("locked-small").c_str(), 0), 0);
    ASSERT_EQ(testing::Run("sync -f '" + fs->root() + "'"), 0);

    EXPECT_EXIT(
        {
            auto fail = [](const std::string& what) {
                std::fprintf(stderr, "as nobody: %s\n", what.c_str());
                std::_Exit(1);
            };
            if (setgid(65534) != 0 || setuid(65534) != 0) fail("cannot become nobody");
            for (unsigned readers : {1u, 3u}) {
                FolderNode top("top", fs->root(), nullptr);
                AnalysisResult result = AnalyseTree(&top, Readers(readers));
                std::string seen;
                for (const auto& entry : result.unreadable) {
                    seen += entry.path.substr(fs->root().size()) + ": " + UnreadableText(entry) + "\n";
                }
                if (seen != "locked: permission denied\nprivate/: permission denied\n") fail("unreadable:\n" + seen);
                if (result.fragmented != 1 || result.files != 3) fail("the readable entries are not all analysed");
            }
            // Mapped first, the file of one block is still known whole from its stat.
            FolderNode top("top", fs->root(), nullptr);
            ScanContext mapFirst;
            mapFirst.mapFirstMayPay = true;
            for (int i = 0; i < 64; ++i) mapFirst.mapped.Add(true);
            const int fd = top.OpenFolder(mapFirst);
            if (fd < 0) fail("cannot open the top");
            FolderScanResult scan = top.CollectScanAt(fd, mapFirst);
            close(fd);
            if (scan.unreadable.size() != 1 || scan.unreadable[0].path != fs->root() + "locked") {
                fail("mapped first, not only the locked file of many blocks is unreadable");
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// What the walk may show of the tree below: nothing of what a swapped name points to.
bool InsideTree(const std::string& top, const AnalysisResult& result, const std::set<std::string>& allowed,
                std::string& outside) {
    for (const FolderNode* folder : result.folders) {
        const std::string& path = folder->GetPath();
        if (path.compare(0, top.size(), top) != 0 || allowed.count(path.substr(top.size())) == 0) {
            outside = path;
            return false;
        }
        for (const auto& record : folder->GetFiles()) {
            if (record->name != "frag") {
                outside = path + record->name;
                return false;
            }
        }
    }
    return true;
}

// a/inner/frag and b/frag, fragmented, and nothing else.
std::unique_ptr<LoopFs> MakeSwapTree() {
    std::string why;
    auto fs = LoopFs::Make("ext4", 32, {"-b", "4096"}, "", &why);
    if (!fs) {
        ADD_FAILURE() << why;
        return fs;
    }
    const bool made = rmdir(fs->path("lost+found").c_str()) == 0 &&
                      testing::Run("mkdir -p '" + fs->path("a/inner") + "' '" + fs->path("b") + "'") == 0 &&
                      MakeFragmentedFile(fs->path("a/inner/frag"), 3) && MakeFragmentedFile(fs->path("b/frag"), 3) &&
                      testing::Run("sync -f '" + fs->root() + "'") == 0;
    if (!made) fs.reset();
    return fs;
}

// The folder's own name in what an open hook is given, a path below the descriptor it starts at.
std::string OpenedName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The swap happens between the listing that found "a" and the open of "a" (the count's or the
// scan's), by a hook at the open; the walk must skip "a", say why, and never show its target.
struct Swap {
    static inline std::string folder;  // the mount point's "a", its place
    static inline std::string target;
    static inline std::string kind;
    static inline int opensBeforeSwap = 0;
    static inline std::string name = "a";  // the name opened below its parent
    static void Hook(int, const char* path) {
        if (OpenedName(path) != name || opensBeforeSwap-- != 0) return;
        ASSERT_EQ(rename(folder.c_str(), (folder + ".moved").c_str()), 0);
        if (kind == "gone") {
            return;  // removed from under the walk: only moved away
        } else if (kind == "file") {
            ASSERT_TRUE(testing::WriteFile(folder, "not a folder"));
        } else if (kind == "mount") {
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            ASSERT_EQ(testing::Run("mount --bind '" + target + "' '" + folder + "'"), 0);
        } else {
            ASSERT_EQ(symlink(target.c_str(), folder.c_str()), 0);
        }
    }
};

TEST(Analysis, FolderSwappedBeforeItsOpenIsNeverFollowed) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto other = LoopFs::Make("ext4", 32, {"-b", "4096"}, "", &why);
    ASSERT_TRUE(other) << why;
    ASSERT_EQ(mkdir(other->path("elsewhere").c_str(), 0755), 0);
    ASSERT_TRUE(MakeFragmentedFile(other->path("elsewhere/frag"), 3));

    const struct {
        const char* kind;
        std::string target;
        UnreadableReason reason;
    } targets[] = {
        {"link", "/", UnreadableReason::Replaced}, {"link", other->root(), UnreadableReason::Replaced},
        {"file", "", UnreadableReason::Replaced},  {"mount", other->root(), UnreadableReason::OtherMount},
        {"gone", "", UnreadableReason::Vanished},
    };
    for (const auto& t : targets) {
        // Each folder is opened once: "a", which holds a folder, by the count that lists it; "b",
        // whose link count says it holds none, by the scan.
        for (const std::string swapped : {"a", "b"}) {
            for (unsigned readers : {1u, 4u}) {
                SCOPED_TRACE(std::string(t.kind) + " to " + t.target + ", " + swapped + ", readers " +
                             std::to_string(readers));
                auto fs = MakeSwapTree();
                ASSERT_TRUE(fs);

                Swap::folder = fs->path(swapped);
                Swap::name = swapped;
                Swap::target = t.target;
                Swap::kind = t.kind;
                Swap::opensBeforeSwap = 0;
                FolderNode top("top", fs->root(), nullptr);
                AnalysisResult result = AnalyseTree(&top, Readers(readers, &Swap::Hook));
                Swap::name = "a";
                if (std::string(t.kind) == "mount") testing::Run("umount '" + fs->path(swapped) + "'");

                std::string outside;
                EXPECT_TRUE(InsideTree(fs->root(), result, {"", "a/", "a/inner/", "b/"}, outside)) << outside;
                std::map<std::string, size_t> analysed;
                for (const FolderNode* folder : result.folders) {
                    analysed[folder->GetPath().substr(fs->root().size())] = folder->GetFiles().size();
                }
                if (swapped == "a") {
                    EXPECT_EQ(analysed["b/"], 1u);
                    EXPECT_EQ(analysed["a/"] + analysed["a/inner/"], 0u) << "nothing is read under the swapped name";
                } else {
                    EXPECT_EQ(analysed["a/inner/"], 1u);
                    EXPECT_EQ(analysed["b/"], 0u) << "nothing is read under the swapped name";
                }
                ASSERT_EQ(result.unreadable.size(), 1u);
                EXPECT_EQ(result.unreadable[0].path, fs->path(swapped + "/"));
                EXPECT_EQ(result.unreadable[0].reason, t.reason) << UnreadableText(result.unreadable[0]);
                // A name that led to no folder when it was opened is no subfolder of the model.
                std::vector<std::string> subfolders;
                for (const auto& child : top.GetSubfoldersAsListed()) subfolders.push_back(child->GetDisplayName());
                EXPECT_EQ(subfolders, std::vector<std::string>{swapped == "a" ? "b" : "a"});
            }
        }
    }
}

// In a chain of folders longer than a reader's share, the readers open each other's folders: the
// one swapped as the scan opens it is said once, whoever opens it, and nothing below it is read.
TEST(Analysis, FolderSwappedInALongChainHidesWhatIsBelowIt) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make("ext4", 64, {"-b", "4096"}, "", &why);
    ASSERT_TRUE(fs) << why;
    ASSERT_EQ(rmdir(fs->path("lost+found").c_str()), 0);
    constexpr int kDepth = 60;
    constexpr int kSwapped = 30;
    std::string chain;  // below the top, ending in "/"
    std::string swapped;
    for (int i = 0; i < kDepth; ++i) {
        chain += "c" + std::to_string(i) + "/";
        if (i == kSwapped) swapped = chain;
        ASSERT_EQ(mkdir(fs->path(chain).c_str(), 0755), 0);
        ASSERT_TRUE(MakeFragmentedFile(fs->path(chain + "frag"), 2));
    }
    ASSERT_EQ(testing::Run("sync -f '" + fs->root() + "'"), 0);

    for (unsigned readers : {1u, 8u}) {
        SCOPED_TRACE(readers);
        Swap::folder = fs->path(swapped.substr(0, swapped.size() - 1));
        Swap::target = "/";
        Swap::kind = "link";
        Swap::name = "c" + std::to_string(kSwapped);
        Swap::opensBeforeSwap = 0;  // its one open, by the count, which lists it
        FolderNode top("top", fs->root(), nullptr);
        AnalysisResult result = AnalyseTree(&top, Readers(readers, &Swap::Hook));
        Swap::name = "a";

        ASSERT_EQ(result.unreadable.size(), 1u);
        EXPECT_EQ(result.unreadable[0].path, fs->path(swapped));
        EXPECT_EQ(result.unreadable[0].reason, UnreadableReason::Replaced);
        const std::string moved = swapped.substr(0, swapped.size() - 1) + ".moved/";
        size_t above = 0;
        size_t below = 0;
        for (const auto& [path, names] : Analysed(fs->root(), result)) {
            if (path.compare(0, swapped.size(), swapped) == 0) {
                EXPECT_TRUE(names.empty()) << "read under the swapped name: " << path;
            } else if (path.compare(0, moved.size(), moved) == 0) {
                ++below;
                EXPECT_EQ(names, std::set<std::string>{"frag"}) << path;
            } else if (!path.empty()) {
                ++above;
                EXPECT_EQ(names, std::set<std::string>{"frag"}) << path;
            }
        }
        EXPECT_EQ(above, static_cast<size_t>(kSwapped));
        // Under their new name, the real folders are found only by a listing of their parent made
        // after the swap, which readers may or may not make.
        EXPECT_TRUE(below == 0 || below == static_cast<size_t>(kDepth - kSwapped)) << below;
        ASSERT_EQ(unlink(Swap::folder.c_str()), 0);
        ASSERT_EQ(rename(fs->path(moved).c_str(), Swap::folder.c_str()), 0);
    }
}

// A thread exchanges a folder and a link to "/" as fast as it can while the tree is analysed:
// whatever each walk finds, it is only ever the tree's own.
TEST(Analysis, ExchangingAFolderWithALinkInALoopNeverLeavesTheTree) {
    TESSALY_REQUIRE_ROOT();
    auto fs = MakeSwapTree();
    ASSERT_TRUE(fs);
    ASSERT_EQ(symlink("/", fs->path("l").c_str()), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> exchanges{0};
    std::thread swapper([&] {
        const std::string a = fs->path("a");
        const std::string l = fs->path("l");
        while (!stop) {
            if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
        }
    });
    for (int round = 0; round < 60; ++round) {
        FolderNode top("top", fs->root(), nullptr);
        AnalysisResult result = AnalyseTree(&top, Readers(round % 2 ? 4 : 1));
        std::string outside;
        if (!InsideTree(fs->root(), result, {"", "a/", "a/inner/", "l/", "l/inner/", "b/"}, outside)) {
            ADD_FAILURE() << "round " << round << " reached " << outside;
            break;
        }
        // Under whichever name, the tree's 4 folders and 2 files at most.
        if (result.folders.size() > 4 || result.files > 2) {
            ADD_FAILURE() << "round " << round << ": " << result.folders.size() << " folders, " << result.files
                          << " files";
            break;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_GT(exchanges.load(), 0);
}

// A folder read under one name and moved, before another folder is listed, to a name there:
// the walk reaches it twice and counts it once, the other name said. Of the two folders that
// hold no folder (a/inner and b), the one opened first is moved into the other by a hook at the
// other's open, when one reader has read the first.
struct MoveInto {
    static inline std::string root, first, moved;
    static inline int moves = 0;
    static void Hook(int, const char* path) {
        const std::string opened = path;
        if (opened != "a/inner" && opened != "b") return;
        if (first.empty()) {
            first = opened;
        } else if (opened != first && moves++ == 0) {
            moved = opened + "/moved";
            ASSERT_EQ(rename((root + first).c_str(), (root + moved).c_str()), 0);
        }
    }
};

TEST(Analysis, FolderReachedUnderTwoNamesIsCountedOnce) {
    TESSALY_REQUIRE_ROOT();
    auto fs = MakeSwapTree();
    ASSERT_TRUE(fs);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(testing::WriteFile(fs->path("a/inner/plain" + std::to_string(i)), "x"));
    ASSERT_EQ(testing::Run("sync -f '" + fs->root() + "'"), 0);

    MoveInto::root = fs->root() + "/";
    for (unsigned readers : {1u, 4u}) {
        SCOPED_TRACE(readers);
        MoveInto::first.clear();
        MoveInto::moves = 0;
        FolderNode top("top", fs->root(), nullptr);
        AnalysisResult result = AnalyseTree(&top, Readers(readers, &MoveInto::Hook));
        ASSERT_EQ(MoveInto::moves, 1) << "the fixture: the scan's open of the second folder";

        std::string outside;
        EXPECT_TRUE(InsideTree(fs->root(), result, {"", "a/", "a/inner/", "b/", MoveInto::moved + "/"}, outside))
            << outside;
        if (readers > 1) {
            // Readers may open the first folder after the move, when it is gone and read under
            // its new name only; never is it counted twice.
            EXPECT_LE(result.folders.size(), 4u);
            EXPECT_LE(result.files, 7u);
            EXPECT_LE(result.fragmented, 2u);
        } else {
            // The top, a, the moved folder under one of its names, and the other.
            EXPECT_EQ(result.folders.size(), 4u);
            EXPECT_EQ(result.files, 7u) << "two fragmented files and five plain ones";
            EXPECT_EQ(result.fragmented, 2u);
            // Whichever name the walk came to first in its order, the other is said, once.
            ASSERT_EQ(result.unreadable.size(), 1u);
            const std::string said = result.unreadable[0].path;
            EXPECT_TRUE(said == fs->path(MoveInto::moved + "/") || said == fs->path(MoveInto::first + "/")) << said;
            EXPECT_EQ(result.unreadable[0].reason, UnreadableReason::Replaced);
        }
        ASSERT_EQ(rename((MoveInto::root + MoveInto::moved).c_str(), (MoveInto::root + MoveInto::first).c_str()), 0);
    }
}

// A snapshot shows each subvolume below the one it copied as an empty folder, all with one
// device and inode number: different folders, each counted, none taken for another's second name.
TEST(Analysis, SubvolumesLeftOutOfASnapshotAreEachAFolder) {
    TESSALY_REQUIRE_ROOT();
    if (!testing::HasTool("mkfs.btrfs") || !testing::HasTool("btrfs")) GTEST_SKIP() << "btrfs-progs are missing";
    std::string why;
    auto fs = LoopFs::Make("btrfs", 128, {}, "", &why);
    ASSERT_TRUE(fs) << why;
    const std::string btrfs = "btrfs -q subvolume ";
    ASSERT_EQ(testing::Run(btrfs + "create '" + fs->path("vol") + "' && " + btrfs + "create '" + fs->path("vol/n1") +
                           "' && " + btrfs + "create '" + fs->path("vol/n2") + "' && " + btrfs + "snapshot '" +
                           fs->path("vol") + "' '" + fs->path("snap") + "' >/dev/null"),
              0);
    struct stat n1 {
    }, n2{};
    ASSERT_EQ(stat(fs->path("snap/n1").c_str(), &n1), 0);
    ASSERT_EQ(stat(fs->path("snap/n2").c_str(), &n2), 0);
    ASSERT_TRUE(n1.st_dev == n2.st_dev && n1.st_ino == n2.st_ino) << "the fixture: one number for both";

    for (unsigned readers : {1u, 4u}) {
        SCOPED_TRACE(readers);
        FolderNode top("top", fs->root(), nullptr);
        AnalysisResult result = AnalyseTree(&top, Readers(readers));
        EXPECT_TRUE(result.unreadable.empty())
            << UnreadableText(result.unreadable.front()) << " " << result.unreadable.front().path;
        std::set<std::string> folders;
        for (const auto& [path, names] : Analysed(fs->root(), result)) folders.insert(path);
        EXPECT_EQ(folders, (std::set<std::string>{"", "snap/", "snap/n1/", "snap/n2/", "vol/", "vol/n1/", "vol/n2/"}));
    }
}

// Folders deeper than PATH_MAX are reached like any other: 5,000 bytes of names down, with
// fragmented files at the bottom, made there by renaming them down.
TEST(Analysis, TreeDeeperThanPathMaxIsAnalysedToTheBottom) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make("ext4", 64, {"-b", "4096"}, "", &why);
    ASSERT_TRUE(fs) << why;
    const std::string name(99, 'd');
    int fd = open(fs->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    size_t depth = 0;
    for (; depth * (name.size() + 1) < 5000; ++depth) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
    }
    for (const char* file : {"frag1", "frag2"}) {
        ASSERT_TRUE(MakeFragmentedFile(fs->path(file), 4));
        ASSERT_EQ(renameat(AT_FDCWD, fs->path(file).c_str(), fd, file), 0);
    }
    close(fd);
    ASSERT_EQ(testing::Run("sync -f '" + fs->root() + "'"), 0);

    for (unsigned readers : {1u, 8u}) {
        SCOPED_TRACE(readers);
        FolderNode top("top", fs->root(), nullptr);
        AnalysisResult result = AnalyseTree(&top, Readers(readers));
        EXPECT_TRUE(result.unreadable.empty()) << UnreadableText(result.unreadable.front());
        EXPECT_EQ(result.counted, static_cast<int>(depth) + 2) << "the top, lost+found and the chain";
        ASSERT_FALSE(result.folders.empty());
        const FolderNode* bottom = result.folders.front();
        for (const FolderNode* folder : result.folders) {
            if (folder->GetPath().size() > bottom->GetPath().size()) bottom = folder;
        }
        EXPECT_GT(bottom->GetPath().size(), 5000u);
        std::set<std::string> names;
        for (const auto& record : bottom->GetFiles()) {
            names.insert(record->name);
            EXPECT_EQ(record->fragments, 4u);
        }
        EXPECT_EQ(names, (std::set<std::string>{"frag1", "frag2"}));
    }
}

// The registry's root of an image, so that the analysis takes its file system's own rules.
FolderNode* RegistryRoot(const LoopFs& fs) {
    g_volumes.DeleteRoots();  // the list of mounts as it is now
    for (FolderNode* root : g_volumes.GetRoots()) {
        if (root->GetPath() == fs.root()) return root;
    }
    return nullptr;
}

// What a walk of the tree by plain system calls finds, each entry mapped: per folder below top,
// its fragmented entries with their fragments and sizes. Other mounts are not entered.
void MapEveryEntry(const std::string& top, const std::string& relative, dev_t device, bool folders,
                   std::map<std::string, std::map<std::string, std::string>>& out) {
    auto& records = out[relative];
    DIR* listing = opendir((top + relative).c_str());
    ASSERT_NE(listing, nullptr) << relative;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (!IsListedName(name)) continue;
        const std::string path = top + relative + name;
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        if (st.st_dev != device || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) continue;
        if (S_ISDIR(st.st_mode)) MapEveryEntry(top, relative + name + "/", device, folders, out);
        if (S_ISDIR(st.st_mode) && !folders) continue;
        uint64_t fragments = 0, total = 0, allocated = 0;
        ExtentList extents;
        if (QueryFileExtents(path, fragments, total, allocated, extents)) {
            records[name] = std::to_string(fragments) + " fragments" +
                            (S_ISREG(st.st_mode) ? ", " + std::to_string(st.st_size) + " bytes" : "");
        }
    }
    closedir(listing);
}

// ext4 and xfs keep a folder's link count as 2 plus its subfolders, and map a file for little
// more than two stats: the analysis of their registry roots then lists no folder without
// subfolders, maps no folder of one block, and maps most files before their stat.
// Its folders and records are still those of a walk that maps every entry, with one reader and
// with several; and an empty tmpfs mounted inside the tree (link count 2, so never opened in
// the count) stays out of the tree and of the analysed folders, said to be another mount.
class AnalysisOnTheRegistry : public ::testing::TestWithParam<const char*> {};

TEST_P(AnalysisOnTheRegistry, FolderAndFileRulesOfTheFileSystem) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make(GetParam(), std::string(GetParam()) == "xfs" ? 300 : 64, {}, "", &why);
    ASSERT_TRUE(fs) << why;
    rmdir(fs->path("lost+found").c_str());
    ASSERT_EQ(testing::Run("mkdir -p '" + fs->path("leaf") + "' '" + fs->path("deep/a/b") + "' '" + fs->path("mnt") +
                           "' '" + fs->path("big") + "' '" + fs->path("other") + "'"),
              0);
    // Most files need a map: 10 in pieces, 2 whole of many blocks, 2 of one block.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(MakeFragmentedFile(fs->path("frag" + std::to_string(i)), 2 + i % 3));
    ASSERT_TRUE(MakeContiguousFile(fs->path("whole1"), 300000));
    ASSERT_TRUE(MakeContiguousFile(fs->path("whole2"), 300000));
    ASSERT_TRUE(testing::WriteFile(fs->path("small1"), "one block"));
    ASSERT_TRUE(testing::WriteFile(fs->path("small2"), "one block"));
    ASSERT_TRUE(MakeFragmentedFile(fs->path("deep/a/b/frag"), 5));
    // Two folders of several blocks grown in turn: each in pieces where folders have a map.
    for (int i = 0; i < 600; ++i) {
        for (const char* folder : {"big", "other"}) {
            ASSERT_TRUE(testing::WriteFile(
                fs->path(std::string(folder) + "/an-entry-with-a-longer-name-" + std::to_string(i)), ""));
        }
    }
    ASSERT_EQ(testing::Run("sync -f '" + fs->root() + "'"), 0);
    struct stat top {};
    ASSERT_EQ(stat(fs->root().c_str(), &top), 0);
    testing::ScopedMount tmpfs("tessaly-test", fs->path("mnt"), "tmpfs", "size=1m");
    ASSERT_TRUE(tmpfs.ok());
    struct stat mounted {};
    ASSERT_EQ(stat(fs->path("mnt").c_str(), &mounted), 0);
    ASSERT_EQ(mounted.st_nlink, 2u) << "the fixture: an empty folder, as its link count says";

    FolderNode* root = RegistryRoot(*fs);
    ASSERT_NE(root, nullptr);
    const VolumeInfo& volume = g_volumes.FindVolume(root);
    ASSERT_TRUE(volume.linksCountSubfolders);
    ASSERT_TRUE(volume.mapsCostLittle);
    std::map<std::string, std::map<std::string, std::string>> expected;
    MapEveryEntry(fs->root(), "", top.st_dev, volume.analyseFolders, expected);
    ASSERT_EQ(expected.count("mnt/"), 0u);
    ASSERT_EQ(expected[""].size(), 10u + (volume.analyseFolders ? 2u : 0u)) << "the fixture";
    ASSERT_EQ(expected["deep/a/b/"].size(), 1u);

    for (unsigned readers : {1u, 4u}) {
        SCOPED_TRACE("readers: " + std::to_string(readers));
        AnalysisResult result = AnalyseTree(root, Readers(readers));
        std::map<std::string, std::map<std::string, std::string>> analysed;
        for (const FolderNode* folder : result.folders) {
            auto& records = analysed[folder->GetPath().substr(fs->root().size())];
            for (const auto& record : folder->GetFiles()) {
                records[record->name] = std::to_string(record->fragments) + " fragments" +
                                        (record->isFolder ? "" : ", " + std::to_string(record->size) + " bytes");
            }
        }
        EXPECT_EQ(analysed, expected);
        EXPECT_EQ(result.counted, static_cast<int>(expected.size()));
        EXPECT_EQ(result.files, 14u + 1 + 2 * 600);
        std::set<std::string> subfolders;
        for (const auto& child : root->GetSubfolders()) subfolders.insert(child->GetDisplayName());
        EXPECT_EQ(subfolders, (std::set<std::string>{"big", "deep", "leaf", "other"}));
        ASSERT_EQ(result.unreadable.size(), 1u);
        EXPECT_EQ(result.unreadable[0].path, fs->path("mnt/"));
        EXPECT_EQ(result.unreadable[0].reason, UnreadableReason::OtherMount);
    }
    g_volumes.DeleteRoots();
}

INSTANTIATE_TEST_SUITE_P(LinkCounts, AnalysisOnTheRegistry, ::testing::Values("ext4", "xfs"));

}  // namespace
}  // namespace tessaly
