// SPDX-License-Identifier: GPL-2.0-or-later
// A power cut during and after defragmentation: the file system is stopped without writing its
// log (FS_IOC_SHUTDOWN, NOLOGFLUSH: what a cut leaves of the log) at a step of the donor's life,
// at the end of the work, or after a sync; mounted again, it must mount, hold the file's bytes
// and pass its own read-only check.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "defrag_fixture.h"
#include "engine/defrag.h"
#include "platform/defrag.h"
#include "text/defrag_texts.h"

namespace tessaly {
namespace {

using platform::DonorStep;
using testing::LoopFs;

// Not in Debian 12's headers.
constexpr unsigned long kShutdown = _IOR('X', 125, uint32_t);
constexpr uint32_t kShutdownNoLogFlush = 2;

constexpr int kCutDone = 10;
constexpr int kNoCut = 11;

std::atomic<int> g_cutFd{-1};
std::atomic<int> g_cutAtStep{-1};
std::atomic<bool> g_syncFirst{false};

[[noreturn]] void CutPower() {
    if (g_syncFirst) syncfs(g_cutFd.load());
    uint32_t flags = kShutdownNoLogFlush;
    const bool cut = ioctl(g_cutFd.load(), kShutdown, &flags) == 0;
    _exit(cut ? kCutDone : 12);
}

struct CutCase {
    const char* type;
    const char* name;
    std::optional<DonorStep> step;  // none: once the work is over
    bool syncFirst = false;         // the log written out (syncfs) just before the cut
    bool midway = false;            // between two of the kernel's calls that move the data
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.type << " " << c.name; }

class PowerCut : public ::testing::TestWithParam<CutCase> {};

// ext4 copies inside its move, so its last step before the kernel's is the allocated donor;
// btrfs rewrites in place with no donor.
const CutCase kCases[] = {
    {"xfs", "AfterTheCopy", DonorStep::Copied},
    {"xfs", "MidwayThroughTheRemap", std::nullopt, true, true},
    {"xfs", "AfterTheExchange", DonorStep::Exchanged},
    {"xfs", "AfterTheExchangeSynced", DonorStep::Exchanged, true},
    {"xfs", "AfterTheDonorsClose", DonorStep::Released},
    {"xfs", "AfterTheDonorsCloseSynced", DonorStep::Released, true},
    {"xfs", "AfterTheDefrag", std::nullopt},
    {"xfs", "AfterASync", std::nullopt, true},
    {"ext4", "AfterTheDonorIsAllocated", DonorStep::Allocated},
    {"ext4", "MidwayThroughTheMove", std::nullopt, true, true},
    {"ext4", "AfterTheMove", DonorStep::Exchanged},
    {"ext4", "AfterTheMoveSynced", DonorStep::Exchanged, true},
    {"ext4", "AfterTheDonorsClose", DonorStep::Released},
    {"ext4", "AfterTheDefrag", std::nullopt},
    {"ext4", "AfterASync", std::nullopt, true},
    {"btrfs", "AfterTheDefrag", std::nullopt},
    {"btrfs", "AfterASync", std::nullopt, true},
};

TEST_P(PowerCut, MountsWithTheDataWholeAndChecksClean) {
    TESSALY_REQUIRE_ROOT();
    const CutCase& c = GetParam();
    std::string why;
    const std::string type = c.type;
    auto fs = LoopFs::Make(type, type == "xfs" ? 320 : 256, {}, "", &why);
    if (!fs) GTEST_SKIP() << why;
    // 1,000 pieces: far more than an xfs inode holds inline (the swap's recovery failed from 100).
    const std::string path = fs->path("big.bin");
    ASSERT_TRUE(testing::MakeFragmentedFile(path, 1000));
    testing::SyncFile(path);
    const int piecesBefore = testing::CountExtentsWithFilefrag(path);
    const FileFacts before = FileFacts::Of(path);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int volumeFd = open(fs->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        g_cutFd = volumeFd;
        DefragOptions options;
        if (c.step) {
            g_cutAtStep = static_cast<int>(*c.step);
            options.donorStep = [](DonorStep reached) {
                if (static_cast<int>(reached) == g_cutAtStep.load()) CutPower();
            };
        }
        g_syncFirst = c.syncFirst;
        if (c.midway) {
            // xfs first copies into the donor (progress up to the whole size), then remaps from 0.
            const uint64_t size = before.size;
            bool copied = type != "xfs";
            platform::DefragFile file;
            file.SetStepHook(options.donorStep);
            if (file.Open(platform::IdentifyVolume(volumeFd), "", "big.bin") != DefragStatus::Done ||
                file.MakeDonor(false) != DefragStatus::Done) {
                _exit(kNoCut + 1);
            }
            file.Commit(false, [&](uint64_t done, uint64_t) {
                if (copied && done > 0 && done < size) CutPower();
                if (done == size) copied = true;
                return true;
            });
            _exit(kNoCut);
        }
        FolderNode root(type, fs->root(), nullptr);
        root.ScanFiles(true);
        DefragJob job(TargetsOfRecords(RecordsOf(root)), options, [volumeFd](const FolderNode*) {
            return VolumeInfo{volumeFd, false};
        });
        std::atomic<bool> cancel{false};
        const DefragSummary summary = job.Run(cancel);
        if (c.step) _exit(kNoCut);
        if (summary.defragmented != 1) _exit(kNoCut + 1);
        CutPower();
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kCutDone) << (WEXITSTATUS(status) == kNoCut       ? "the step never came"
                                                 : WEXITSTATUS(status) == kNoCut + 1 ? "nothing was moved"
                                                                                     : "the cut failed");

    ASSERT_TRUE(fs->MountAgain()) << "the file system no longer mounts after the cut";
    const FileFacts after = FileFacts::Of(path);
    EXPECT_EQ(after.hash, before.hash);
    EXPECT_EQ(after.size, before.size);
    // Written out after the work, the move lasts; before that, the file may come back unmoved.
    if (c.syncFirst && !c.step && !c.midway) {
        EXPECT_LT(testing::CountExtentsWithFilefrag(path), piecesBefore);
    }
    EXPECT_EQ(fs->CheckUnmounted(), "");
}

INSTANTIATE_TEST_SUITE_P(Cuts, PowerCut, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                             return std::string(info.param.type) + "_" + info.param.name;
                         });

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

// An xfs without reflink has only the extent swap; the file system keeps it only where the
// reverse-mapping btree makes the kernel swap extent by extent, whose recovery held. Elsewhere
// the file is left as it was, with its own reason.
TEST(XfsWithoutReflink, SwapsOnlyWhereAPowerCutIsSurvived) {
    TESSALY_REQUIRE_ROOT();
    struct Case {
        const char* options;
        DefragStatus expected;
    };
    for (const Case& c :
         {Case{"reflink=0,rmapbt=0", DefragStatus::NotPowerCutSafe}, Case{"reflink=0,rmapbt=1", DefragStatus::Done}}) {
        SCOPED_TRACE(c.options);
        std::string why;
        auto fs = testing::LoopFs::Make("xfs", 320, {"-m", c.options}, "", &why);
        if (!fs) GTEST_SKIP() << why;
        const std::string path = fs->path("big.bin");
        ASSERT_TRUE(testing::MakeFragmentedFile(path, 300));
        testing::SyncFile(path);
        const FileFacts before = FileFacts::Of(path);
        const auto mapBefore = PhysicalMap(path);
        const int volumeFd = open(fs->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        platform::DefragFile file;
        ASSERT_EQ(file.Open(platform::IdentifyVolume(volumeFd), "", "big.bin"), DefragStatus::Done);
        ASSERT_EQ(file.MakeDonor(false), DefragStatus::Done);
        const DefragStatus status = file.Commit(false, nullptr);
        file.Close();
        close(volumeFd);
        EXPECT_EQ(status, c.expected) << DefragStatusText(status) << " errno " << file.error();
        EXPECT_EQ(FileFacts::Of(path), before);
        if (c.expected == DefragStatus::Done) {
            EXPECT_LE(testing::CountExtentsWithFilefrag(path), 2);
        } else {
            EXPECT_EQ(PhysicalMap(path), mapBefore);
        }
    }
}

// The kernel points the file at the donor's blocks only where the bytes are still equal: a
// change that lands after the copy's last check, between two remapped ranges, is kept (a clone in
// its place would put the copy's old bytes back over a write), and the file is said to be in use.
TEST(XfsDedupe, AChangeBetweenTwoRangesIsKept) {
    TESSALY_REQUIRE_ROOT();
    struct Case {
        const char* name;
        bool truncate;  // else a page written at the end
    };
    for (const Case& c : {Case{"a write", false}, Case{"a truncation", true}}) {
        SCOPED_TRACE(c.name);
        std::string why;
        auto fs = testing::LoopFs::Make("xfs", 320, {}, "", &why);
        if (!fs) GTEST_SKIP() << why;
        const std::string path = fs->path("big.bin");
        ASSERT_TRUE(testing::MakeFragmentedFile(path, 1000));
        testing::SyncFile(path);
        const int volumeFd = open(fs->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        platform::DefragFile file;
        ASSERT_EQ(file.Open(platform::IdentifyVolume(volumeFd), "", "big.bin"), DefragStatus::Done);
        ASSERT_EQ(file.MakeDonor(false), DefragStatus::Done);
        const uint64_t size = static_cast<uint64_t>(file.info().st_size);
        const std::string written(4096, 'W');
        std::string expected = ReadAll(path);
        if (c.truncate)
            expected.resize(expected.size() / 2);
        else
            expected.replace(expected.size() - written.size(), written.size(), written);
        auto change = [&] {
            const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (writer < 0) return false;
            const bool done =
                c.truncate ? ftruncate(writer, static_cast<off_t>(expected.size())) == 0
                           : pwrite(writer, written.data(), written.size(),
                                    static_cast<off_t>(size - written.size())) == static_cast<ssize_t>(written.size());
            close(writer);
            return done;
        };
        // The copy reports up to the whole size; the remapping starts again from 0.
        bool copied = false;
        bool changed = false;
        const DefragStatus status = file.Commit(false, [&](uint64_t done, uint64_t) {
            if (copied && !changed && done > 0 && done < size) changed = change();
            if (done == size) copied = true;
            return true;
        });
        file.Close();
        close(volumeFd);
        ASSERT_TRUE(changed) << "the remapping took one call";
        EXPECT_EQ(status, DefragStatus::InUse) << DefragStatusText(status) << " errno " << file.error();
        EXPECT_TRUE(ReadAll(path) == expected);
        ASSERT_TRUE(fs->MountAgain());
        EXPECT_TRUE(ReadAll(path) == expected) << "after the page cache is gone";
    }
}

}  // namespace
}  // namespace tessaly
