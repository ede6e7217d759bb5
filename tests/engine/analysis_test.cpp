// SPDX-License-Identifier: GPL-2.0-or-later
// The tree analysis on real images: which entries it takes, and what it says of those it cannot read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "engine/volumes.h"
#include "support/loopfs.h"

namespace tessaly {
namespace {

using testing::LoopFs;
using testing::MakeContiguousFile;
using testing::MakeFragmentedFile;

AnalysisOptions Readers(unsigned readers) {
    AnalysisOptions options;
    options.readers = readers;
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
    ASSERT_EQ(testing::Run("sync"), 0);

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
    ASSERT_TRUE(MakeContiguousFile(fs->path("locked"), 100));
    ASSERT_EQ(chmod(fs->path("locked").c_str(), 0), 0);
    ASSERT_EQ(testing::Run("sync"), 0);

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
                if (result.fragmented != 1 || result.files != 2) fail("the readable entries are not all analysed");
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessaly
