// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/records.h"
#include "text/answer_names.h"

namespace tessaly {
namespace {

using platform::DeviceKind;
// Limits of a file system count in powers of two, so 1 GiB here is 1,073,741,824 bytes. The timing
// cases use decimal figures such as 100'000'000 instead, which divide evenly by kDisk's 100 MB/s.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A disk that costs 10 ms per piece and reads 100 MB/s: figures easy to follow by hand.
const DeviceCost kDisk{0.010, 100e6, DeviceKind::RotationalDisk, false};
// 20 µs per piece and 2 GB/s: 100 MB takes 50 ms, and 1,000 extra pieces add just 20 ms.
const DeviceCost kNvme{20e-6, 2e9, DeviceKind::Nvme, false};

TEST(ReadCost, ChargesOnlyThePiecesTheFileSystemCouldHaveAvoided) {
    struct Case {
        const char* what;
        const char* fsType;
        uint64_t bytes;
        uint64_t pieces;
        bool compressed;
        // The fewest pieces the file system could hold these bytes in: 1 GiB / 128 MiB = 8 on
        // ext4, 1 MiB / 128 KiB = 8 on compressed btrfs.
        uint64_t expectIdeal;
        // Pieces above the ideal times kDisk's 10 ms: 108 - 8 = 100 pieces make 1.0 s, and 8 - 1 =
        // 7 make 0.07 s.
        double expectExtraSeconds;
    };
    const Case cases[] = {
        {"ext4: 1 GiB in 8 pieces is 8 full extents", "ext4", kGiB, 8, false, 8, 0.0},
        {"ext4: 1 GiB in 108 pieces", "ext4", kGiB, 108, false, 8, 1.0},
        {"xfs: 1 GiB fits one extent", "xfs", kGiB, 8, false, 1, 0.07},
        {"btrfs: 1 GiB in 8 pieces of 128 MiB", "btrfs", kGiB, 8, false, 8, 0.0},
        {"btrfs compressed: 1 MiB in 8 pieces of 128 KiB", "btrfs", kMiB, 8, true, 8, 0.0},
        {"btrfs compressed: 1 MiB in 9 pieces", "btrfs", kMiB, 9, true, 8, 0.01},
        {"an unknown file system bounds nothing", "f2fs", 2 * kGiB, 3, false, 1, 0.02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileRecord record;
        record.size = c.bytes;
        // Counted in the same 4096-byte clusters that CostModel is given below, so 1 GiB is
        // 262,144 clusters.
        record.allocatedClusters = c.bytes / 4096;
        record.fragments = c.pieces;
        // Compressed: a payload of a quarter of the file's bytes, in one run per piece.
        if (c.compressed) record.allocatedClusters /= 4;
        // A single run carries the whole allocation; the piece count comes from the fragments
        // field, not from the length of this list. The run flag marks the data as compressed.
        record.extents.push_back(Extent{0, 1, 100, record.allocatedClusters, false, false,
                                        c.compressed ? platform::run_flags::kEncoded : uint8_t{0}});
        const ReadCost cost = CostOfFile(record, CostModel{kDisk, c.fsType, 4096});
        EXPECT_EQ(cost.idealPieces, c.expectIdeal);
        // Products such as 7 x 0.010 are not exact in binary floating point, hence the tolerance.
        EXPECT_NEAR(cost.extraReadSeconds, c.expectExtraSeconds, 1e-9);
        EXPECT_EQ(cost.compressed, c.compressed);
    }
}

TEST(ReadCost, FiguresOfAFileAndOfASum) {
    // 100 MB in 11 pieces where one would do: 1 s to read, 0.1 s more for the ten extra.
    const ReadCost file = CostOfRead(100'000'000, 11, 1, kDisk);
    // The one unavoidable piece is charged too: 1 s of transfer plus 10 ms.
    EXPECT_DOUBLE_EQ(file.idealSeconds, 1.01);
    EXPECT_DOUBLE_EQ(file.extraReadSeconds, 0.1);
    // Slowdown is the whole time over the ideal time, (1.01 + 0.1) / 1.01, about 1.1.
    EXPECT_NEAR(file.Slowdown(), 1.11 / 1.01, 1e-12);
    // Whole bytes, rounded down: 9,090,909.
    EXPECT_EQ(file.AveragePieceBytes(), 100'000'000u / 11);
    EXPECT_NEAR(file.PiecesPerGiB(), 11 * double(kGiB) / 1e8, 1e-9);

    ReadCost sum = file;
    // Adding sums seconds and pieces, and the ratio is taken afterwards: ideal 1.01 + 1.01 = 2.02,
    // extra still 0.1, so 2.12 / 2.02. Of the 12 pieces 2 are ideal, which leaves 10 extra.
    sum.Add(CostOfRead(100'000'000, 1, 1, kDisk));
    EXPECT_EQ(sum.pieces, 12u);
    EXPECT_EQ(sum.ExtraPieces(), 10u);
    EXPECT_NEAR(sum.Slowdown(), 2.12 / 2.02, 1e-12);

    // With no bytes and no pieces the ratios have nothing to divide by, so the neutral values are
    // expected: a slowdown of 1 and averages of 0.
    const ReadCost empty = CostOfRead(0, 0, 0, kDisk);
    EXPECT_EQ(empty.Slowdown(), 1.0);
    EXPECT_EQ(empty.AveragePieceBytes(), 0u);
    EXPECT_EQ(empty.PiecesPerGiB(), 0.0);
}

Reasons Of(std::initializer_list<Reason> list) {
    Reasons reasons;
    for (Reason r : list) reasons.Add(r);
    return reasons;
}

// Most rows vary one thing about the same file: 100 MB in 1,001 pieces on a disk, 10 s extra
// against an ideal 1.01 s. A change in the verdict can then be traced to the room, the sharing or
// the nature of the file.
TEST(Verdict, RulesTable) {
    // Nothing known about free space. Lack of knowledge must not count as lack of room, so the row
    // using it is still WorthIt.
    const MendRoom unknown{};
    // The amounts are the free bytes in all and those in the largest piece. For a 100 MB copy, 50
    // MB in all gives NoRoom, while 1 GiB in all with a largest piece of 10 MB gives
    // NoRoomInOnePiece.
    const MendRoom plenty{true, 100 * kGiB, true, 10 * kGiB};
    struct Case {
        const char* what;
        ReadCost cost;
        DeviceCost device;
        MendRoom room;
        FileNature nature;
        Verdict expect;
        Reasons reasons;
    };
    // Works on its own copy of the cost. A single shared block of 4096 bytes is enough to lower
    // WorthIt to Marginal.
    auto shared = [](ReadCost cost) {
        cost.sharedBytes = 4096;
        return cost;
    };
    using R = Reason;
    // Both the seconds and the ratio must be large enough. 100 extra pieces of 10 GB save 1 s, but
    // of about 100 s; on NVMe 1,000 extra pieces make the read 1.4 times as long, but save 20 ms.
    // Both rows end in SmallGain.
    const Case cases[] = {
        {"in the fewest pieces", CostOfRead(kGiB, 8, 8, kDisk), kDisk, plenty, FileNature::Ordinary,
         Verdict::NotWorthIt, Of({R::NoAvoidablePieces})},
        {"1,000 extra pieces of a 100 MB file on a disk", CostOfRead(100'000'000, 1001, 1, kDisk), kDisk, plenty,
         FileNature::Ordinary, Verdict::WorthIt, Of({R::ExtraReadTime, R::Slowdown, R::Rewrite})},
        {"the same without a free-space map", CostOfRead(100'000'000, 1001, 1, kDisk), kDisk, unknown,
         FileNature::Ordinary, Verdict::WorthIt, Of({R::ExtraReadTime, R::Slowdown, R::Rewrite})},
        {"10 extra pieces of a 10 MB file: 0.1 s, 2 x", CostOfRead(10'000'000, 11, 1, kDisk), kDisk, plenty,
         FileNature::Ordinary, Verdict::Marginal, Of({R::ExtraReadTime, R::Slowdown, R::Rewrite})},
        {"100 extra pieces of 10 GB: 1 s but 1.01 x", CostOfRead(10'000'000'000, 101, 1, kDisk), kDisk, plenty,
         FileNature::Ordinary, Verdict::NotWorthIt, Of({R::ExtraReadTime, R::Slowdown, R::SmallGain})},
        {"1,000 extra pieces on NVMe: 20 ms", CostOfRead(100'000'000, 1001, 1, kNvme), kNvme, plenty,
         FileNature::Ordinary, Verdict::NotWorthIt, Of({R::ExtraReadTime, R::Slowdown, R::SmallGain})},
        {"100,000 extra pieces on NVMe: 2 s, 30 x", CostOfRead(100'000'000, 100'001, 1, kNvme), kNvme, plenty,
         FileNature::Ordinary, Verdict::WorthIt, Of({R::ExtraReadTime, R::Slowdown, R::Rewrite, R::FlashWear})},
        {"no room for the copy", CostOfRead(100'000'000, 1001, 1, kDisk), kDisk, MendRoom{true, 50'000'000, true, kGiB},
         FileNature::Ordinary, Verdict::NotWorthIt, Of({R::ExtraReadTime, R::Slowdown, R::Rewrite, R::NoRoom})},
        {"room, but not in one piece", CostOfRead(100'000'000, 1001, 1, kDisk), kDisk,
         MendRoom{true, kGiB, true, 10'000'000}, FileNature::Ordinary, Verdict::Marginal,
         Of({R::ExtraReadTime, R::Slowdown, R::Rewrite, R::NoRoomInOnePiece})},
        {"shared bytes would be copied apart", shared(CostOfRead(100'000'000, 1001, 1, kDisk)), kDisk, plenty,
         FileNature::Ordinary, Verdict::Marginal, Of({R::ExtraReadTime, R::Slowdown, R::Rewrite, R::Unshares})},
        {"a database comes back", CostOfRead(100'000'000, 1001, 1, kDisk), kDisk, plenty, FileNature::Database,
         Verdict::Marginal, Of({R::ExtraReadTime, R::Slowdown, R::Rewrite, R::ComesBack})},
        {"a marginal one that comes back stays marginal", CostOfRead(10'000'000, 11, 1, kDisk), kDisk, plenty,
         FileNature::Journal, Verdict::Marginal, Of({R::ExtraReadTime, R::Slowdown, R::Rewrite, R::ComesBack})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Assessment a = Assess(c.cost, c.device, c.room, c.nature, Advice::None);
        // Names are compared instead of enum values so that a failure prints words.
        EXPECT_EQ(VerdictName(a.verdict), std::string(VerdictName(c.expect)));
        // The full lists must agree: a surplus reason fails the row just as a missing one does.
        std::vector<std::string> got, want;
        a.reasons.ForEach([&](Reason r) { got.push_back(ReasonName(r)); });
        c.reasons.ForEach([&](Reason r) { want.push_back(ReasonName(r)); });
        EXPECT_EQ(got, want);
    }
    // The rewrite: read once and written once.
    const Assessment a =
        Assess(CostOfRead(100'000'000, 1001, 1, kDisk), kDisk, plenty, FileNature::Ordinary, Advice::None);
    EXPECT_EQ(a.rewriteBytes, 100'000'000u);
    // 1 s to read and 1 s to write at 100 MB/s. The 10 s spent on the extra pieces is not part of
    // this figure.
    EXPECT_DOUBLE_EQ(a.rewriteSeconds, 2.0);
}

std::vector<unsigned char> Head(std::string_view bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Advice, NaturesByMagicAndNameAndWhatKeepsThemWhole) {
    using namespace std::string_view_literals;
    struct Case {
        // A string_view keeps its length, so NULs inside the literal count. That is how the
        // 16-byte SQLite magic differs from the 15 bytes of the short.db row.
        std::string_view head;
        const char* name;
        uint64_t size;
        FileNature nature;
        Advice btrfs;
        Advice ext4Sparse;
    };
    // A .qcow2 or .db name proves nothing without the magic, whereas a download is known by its
    // suffix, provided something stands before it. The two .img rows share a head and differ in
    // size alone.
    const Case cases[] = {
        {"QFI\xfb\0\0\0\3"sv, "disk.qcow2", kMiB, FileNature::VmImage, Advice::NoCopyOnWriteFolder,
         Advice::Preallocate},
        {"SQLite format 3\0"sv, "places.sqlite", kMiB, FileNature::Database, Advice::NoCopyOnWriteFolder, Advice::None},
        {"SQLite format 3"sv, "short.db", kMiB, FileNature::Ordinary, Advice::None, Advice::None},  // no NUL
        {"LPKSHHRH\0\0\0\0"sv, "system.journal", kMiB, FileNature::Journal, Advice::NoCopyOnWriteFolder, Advice::None},
        {"\0\0\0\0"sv, "debian.iso.part", kMiB, FileNature::Download, Advice::NoCopyOnWriteFolder, Advice::Preallocate},
        {"\0\0\0\0"sv, "film.mkv.crdownload", kMiB, FileNature::Download, Advice::NoCopyOnWriteFolder,
         Advice::Preallocate},
        {"\xeb\x63\x90\0"sv, "guest.img", kGiB, FileNature::VmImage, Advice::NoCopyOnWriteFolder, Advice::Preallocate},
        {"\xeb\x63\x90\0"sv, "floppy.img", kMiB, FileNature::Ordinary, Advice::None, Advice::None},  // too small
        {"QF"sv, "cut.qcow2", 2, FileNature::Ordinary, Advice::None, Advice::None},  // shorter than the magic
        {""sv, ".part", 0, FileNature::Ordinary, Advice::None, Advice::None},        // the suffix alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto head = Head(c.head);
        const FileNature nature = NatureOf(head, c.name, c.size);
        EXPECT_STREQ(FileNatureName(nature), FileNatureName(c.nature));
        // The two flags say whether the file is sparse and whether it is already exempt from
        // copy-on-write. On ext4 the sparse flag is set, since holes filled later are what
        // preallocation prevents.
        EXPECT_EQ(AdviceFor(nature, "btrfs", false, false), c.btrfs);
        EXPECT_EQ(AdviceFor(nature, "ext4", true, false), c.ext4Sparse);
        EXPECT_EQ(AdviceFor(nature, "xfs", false, false), Advice::None);   // written in place, no holes
        EXPECT_EQ(AdviceFor(nature, "btrfs", false, true), Advice::None);  // already +C
    }
}

}  // namespace
}  // namespace tessaly
