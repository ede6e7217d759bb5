// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/assessor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "engine/analysis.h"
#include "engine/extents.h"
#include "engine/records.h"
#include "support/loopfs.h"

namespace tessaly {
namespace {

using platform::DeviceKind;

// A real volume's files, assessed as the report assesses them, on a disk of figures easy to
// follow: 10 ms a piece, 100 MB/s.
class AssessorRealFs : public ::testing::TestWithParam<const char*> {};

TEST_P(AssessorRealFs, VerdictsNaturesAndTheDefragsChoice) {
    TESSALY_REQUIRE_ROOT();
    const std::string type = GetParam();
    std::string why;
    auto fs = testing::LoopFs::Make(type, 300, {}, "", &why);
    if (!fs) GTEST_SKIP() << why;
    ASSERT_TRUE(testing::MakeFragmentedFile(fs->path("many"), 200));
    ASSERT_TRUE(testing::MakeFragmentedFile(fs->path("little"), 3));
    // 1.6 MiB: large enough for its nature to be read.
    ASSERT_TRUE(testing::MakeFragmentedFile(fs->path("places.sqlite"), 200, 4096, 2));
    {
        // The database's header, written in place over the first block.
        const int fd = open(fs->path("places.sqlite").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "SQLite format 3", 16, 0), 16);  // and its NUL
        close(fd);
    }
    ASSERT_EQ(testing::Run("sync"), 0);

    FolderNode top("top", fs->root(), nullptr);
    AnalysisResult result = AnalyseTree(&top, AnalysisOptions{});
    std::map<std::string, const FileRecord*> records;
    for (const auto& record : top.GetFiles()) records[record->name] = record.get();
    ASSERT_EQ(records.size(), 3u);

    Assessor::Options options;
    options.device = DeviceCost{0.010, 100e6, DeviceKind::RotationalDisk, false};
    Assessor assessor(std::move(options));

    const Assessment many = assessor.Of(*records["many"]);
    EXPECT_EQ(many.verdict, Verdict::WorthIt);
    EXPECT_TRUE(many.reasons.Has(Reason::ExtraReadTime));
    EXPECT_FALSE(many.reasons.Has(Reason::NoRoom));
    EXPECT_NEAR(many.cost.extraReadSeconds, 1.99, 0.1);  // about 199 pieces more than one
    // The kernel has a free-space map for ext4 and xfs only.
    EXPECT_EQ(many.room.largestKnown, type != "btrfs");
    EXPECT_EQ(many.nature, FileNature::Ordinary);

    const Assessment little = assessor.Of(*records["little"]);
    EXPECT_EQ(little.verdict, Verdict::NotWorthIt);
    EXPECT_TRUE(little.reasons.Has(Reason::SmallGain));

    const Assessment database = assessor.Of(*records["places.sqlite"]);
    EXPECT_EQ(database.nature, FileNature::Database);
    EXPECT_EQ(database.verdict, Verdict::Marginal);
    EXPECT_TRUE(database.reasons.Has(Reason::ComesBack));
    EXPECT_EQ(database.advice, type == "btrfs" ? Advice::NoCopyOnWriteFolder : Advice::None);

    size_t left = 0;
    const std::vector<DefragTarget> kept = KeepWorthIt(TargetsOfFolderTree(&top), assessor, left);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].name, "many");
    EXPECT_EQ(left, 2u);

    // A file named alone, without a record of the walk, is mapped for its verdict.
    FolderNode named("named", fs->root(), nullptr);
    const std::vector<DefragTarget> alone =
        KeepWorthIt({{&named, "many", false, 0}, {&named, "little", false, 0}}, assessor, left);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].name, "many");
    EXPECT_EQ(left, 1u);
}

// No xfs extent crosses an allocation group: a file larger than one (75 MiB groups on a 300 MiB
// volume) is in the fewest pieces its file system allows when it has one per group it spans.
TEST(AssessorXfs, AFileAcrossAllocationGroupsIsChargedNothingForThem) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto xfs = testing::LoopFs::Make("xfs", 300, {}, "", &why);
    if (!xfs) GTEST_SKIP() << why;
    ASSERT_TRUE(testing::MakeContiguousFile(xfs->path("large"), uint64_t{160} << 20));
    testing::SyncFile(xfs->path("large"));
    FolderNode top("top", xfs->root(), nullptr);
    FileRecord record;
    record.folder = &top;
    record.name = "large";
    record.size = uint64_t{160} << 20;
    QueryFileExtents(xfs->path("large"), record.fragments, record.totalClusters, record.allocatedClusters,
                     record.extents);
    ASSERT_GT(record.fragments, 1u) << "160 MiB in groups of 75 MiB";
    Assessor::Options options;
    options.device = DeviceCost{0.010, 100e6, DeviceKind::RotationalDisk, false};
    Assessor assessor(std::move(options));
    const Assessment a = assessor.Of(record);
    EXPECT_EQ(a.cost.ExtraPieces(), 0u) << record.fragments << " pieces, " << a.cost.idealPieces << " ideal";
    EXPECT_TRUE(a.reasons.Has(Reason::NoAvoidablePieces));
}

// A saved scan's entry is another machine's, or this one's as it was: this machine's file of the
// same path is never opened for its nature, and only the name tells it.
TEST(Assessor, ASavedScansEntryIsToldByItsNameAlone) {
    char folder[] = "/tmp/tessaly-assessor-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string root = std::string(folder) + "/";
    // A database here, and a name that says what it is.
    for (const char* name : {"places", "film.part"}) {
        const int fd = open((root + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        if (name == std::string("places")) {
            ASSERT_EQ(write(fd, "SQLite format 3", 16), 16);
        }
        close(fd);
    }
    for (const bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "saved" : "this machine's");
        Assessor::Options options;
        options.device = DeviceCost{0.010, 100e6, DeviceKind::RotationalDisk, false};
        options.freeSpace = false;
        Assessor assessor(std::move(options));
        FolderNode top("top", root, nullptr);
        if (saved) top.MarkSaved();
        const auto natureOf = [&](const char* name) {
            FileRecord record;
            record.folder = &top;
            record.name = name;
            record.size = uint64_t{8} << 20;
            record.fragments = 200;
            record.allocatedClusters = 2048;
            return assessor.Of(record).nature;
        };
        EXPECT_EQ(natureOf("places"), saved ? FileNature::Ordinary : FileNature::Database);
        EXPECT_EQ(natureOf("film.part"), FileNature::Download);
    }
    for (const char* name : {"places", "film.part"}) unlink((root + name).c_str());
    rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AssessorRealFs, ::testing::Values("ext4", "xfs", "btrfs"));

}  // namespace
}  // namespace tessaly
