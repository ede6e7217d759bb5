// SPDX-License-Identifier: GPL-2.0-or-later
// The folder scan leaves entries of at most one allocated block unmapped. On real file systems,
// with delayed allocation, ext4's inline data and btrfs compression, its records are exactly
// those of mapping every entry, whether files are stat'ed or mapped first, and no entry of one
// block maps in two pieces.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/extents.h"
#include "engine/records.h"
#include "engine/volumes.h"
#include "support/loopfs.h"
#include "text/list_texts.h"

namespace tessaly {
namespace {

using testing::LoopFs;

struct Layout {
    const char* name;
    const char* type;
    std::vector<std::string> mkfs;
    const char* mount;
};

// Shown by its name in the test's title, not as its bytes.
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

// What a record says beyond its fragments, so that two scans' records compare whole.
std::string Described(const FileRecord& record) {
    return std::to_string(record.totalClusters) + " clusters, " + std::to_string(record.size) + " bytes, modified " +
           FileTimeText(record.modified) + ", accessed " + FileTimeText(record.accessed) + ", created " +
           CreatedText(record);
}

class OneBlockFiles : public ::testing::TestWithParam<Layout> {};

bool WriteAt(const std::string& path, uint64_t offset, uint64_t bytes, bool sync) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::string data(bytes, 'q');
    for (size_t i = 0; i < data.size(); i += 61) data[i] = static_cast<char>('a' + i % 26);
    bool ok = pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(data.size());
    if (sync) ok = ok && fsync(fd) == 0;
    close(fd);
    return ok;
}

TEST_P(OneBlockFiles, RecordsAreThoseOfMappingEveryFile) {
    TESSALY_REQUIRE_ROOT();
    const Layout& setup = GetParam();
    if (!testing::HasTool(std::string("mkfs.") + setup.type)) GTEST_SKIP() << "mkfs." << setup.type << " is missing";
    std::string why;
    auto fs = LoopFs::Make(setup.type, std::string(setup.type) == "xfs" ? 320 : 128, setup.mkfs, setup.mount, &why);
    if (!fs) GTEST_SKIP() << why;

    ASSERT_TRUE(WriteAt(fs->path("one-block.bin"), 0, 4096, true));
    ASSERT_TRUE(WriteAt(fs->path("tiny.txt"), 0, 100, true));               // inline on ext4 inline_data and btrfs
    ASSERT_TRUE(WriteAt(fs->path("last-block.bin"), 40 * 4096, 10, true));  // one block after a hole
    ASSERT_TRUE(testing::MakeFragmentedFile(fs->path("two-pieces.bin"), 2));
    ASSERT_TRUE(testing::MakeFragmentedFile(fs->path("ten-pieces.bin"), 10));
    ASSERT_TRUE(testing::MakeFragmentedFile(fs->path("holed.bin"), 3, 4096, 1, 2));
    ASSERT_TRUE(testing::MakeFragmentedFile(fs->path("hole-at-end.bin"), 3));
    ASSERT_EQ(truncate(fs->path("hole-at-end.bin").c_str(), 1 << 20), 0);
    ASSERT_TRUE(WriteAt(fs->path("compressible.bin"), 0, 600 * 1024, true));  // compressed in 128 KiB pieces
    ASSERT_TRUE(testing::WriteFile(fs->path("empty"), ""));
    ASSERT_TRUE(testing::MakeSparseFile(fs->path("holes-only"), 1 << 20, {}));
    {
        // One block written, two more preallocated past the end.
        ASSERT_TRUE(WriteAt(fs->path("prealloc.bin"), 0, 4096, true));
        int fd = open(fs->path("prealloc.bin").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 4096, 8192), 0);
        close(fd);
    }
    // Written last and never synced: delayed allocation holds their blocks, counted all the same.
    ASSERT_TRUE(WriteAt(fs->path("delayed-one.bin"), 0, 3000, false));
    ASSERT_TRUE(WriteAt(fs->path("delayed-apart.bin"), 0, 4096, false));
    ASSERT_TRUE(WriteAt(fs->path("delayed-apart.bin"), 64 * 4096, 4096, false));

    // Folders too: one of a few names, and two of many, grown in turn so that their blocks alternate.
    ASSERT_EQ(mkdir(fs->path("few").c_str(), 0755), 0);
    ASSERT_TRUE(testing::WriteFile(fs->path("few/a"), "a"));
    for (const char* folder : {"many", "other"}) ASSERT_EQ(mkdir(fs->path(folder).c_str(), 0755), 0);
    for (int i = 0; i < 1500; ++i) {
        for (const char* folder : {"many", "other"}) {
            ASSERT_TRUE(testing::WriteFile(
                fs->path(std::string(folder) + "/an-entry-with-a-longer-name-" + std::to_string(i)), ""));
        }
    }
    ASSERT_EQ(testing::Run("sync -f '" + fs->root() + "'"), 0);

    // Every entry mapped, as without the rule; and the rule's premise, entry by entry.
    std::map<std::string, uint64_t> mapped;
    const char* names[] = {"one-block.bin",
                           "tiny.txt",
                           "last-block.bin",
                           "two-pieces.bin",
                           "ten-pieces.bin",
                           "holed.bin",
                           "hole-at-end.bin",
                           "compressible.bin",
                           "empty",
                           "holes-only",
                           "prealloc.bin",
                           "delayed-one.bin",
                           "delayed-apart.bin",
                           "few",
                           "many",
                           "other"};
    size_t oneBlock = 0;
    for (const char* name : names) {
        uint64_t fragments = 0, total = 0, allocated = 0;
        ExtentList extents;
        std::string path = fs->path(name);
        if (QueryFileExtents(path, fragments, total, allocated, extents)) mapped[name] = fragments;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (static_cast<uint64_t>(st.st_blocks) * 512 <= 4096) {
            ++oneBlock;
            EXPECT_FALSE(mapped.count(name)) << name << ": one block in " << mapped[name] << " pieces";
        }
    }
    EXPECT_GE(oneBlock, 3u);  // the rule had something to skip
    EXPECT_TRUE(mapped.count("ten-pieces.bin"));

    FolderNode* root = nullptr;  // the volume's own, so that its folders are mapped where it maps them
    g_volumes.DeleteRoots();     // the list of mounts as it is now
    for (FolderNode* candidate : g_volumes.GetRoots()) {
        if (candidate->GetPath() == fs->root()) root = candidate;
    }
    ASSERT_NE(root, nullptr);
    std::map<std::string, uint64_t> recorded;
    std::map<std::string, std::string> described;
    for (const auto& record : root->ScanFiles(true)) {
        recorded[record->name] = record->fragments;
        described[record->name] = Described(*record);
    }
    // Folders count only where the file system maps them.
    if (!g_volumes.FindVolume(root).analyseFolders) {
        mapped.erase("few");
        mapped.erase("many");
        mapped.erase("other");
    }
    EXPECT_EQ(recorded, mapped);
    EXPECT_EQ(root->GetFileCount(), static_cast<int>(std::size(names)) - 3);

    // Mapped first, as where most files need a map anyway: the same records.
    ScanContext mapFirst;
    mapFirst.analyseFolders = g_volumes.FindVolume(root).analyseFolders;
    mapFirst.mapFirstMayPay = true;
    for (int i = 0; i < 64; ++i) mapFirst.mapped.Add(true);
    const int fd = root->OpenFolder(mapFirst);
    ASSERT_GE(fd, 0);
    FolderScanResult scan = root->CollectScanAt(fd, mapFirst);
    close(fd);
    std::map<std::string, uint64_t> mappedFirst;
    std::map<std::string, std::string> describedFirst;
    for (const auto& record : scan.files) {
        mappedFirst[record->name] = record->fragments;
        describedFirst[record->name] = Described(*record);
    }
    EXPECT_EQ(mappedFirst, mapped);
    EXPECT_EQ(describedFirst, described)
        << "a file mapped first has the size, times and hole at its end of one stat'ed first";
    EXPECT_TRUE(scan.unreadable.empty());
    g_volumes.DeleteRoots();
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OneBlockFiles,
                         ::testing::Values(Layout{"ext4", "ext4", {}, ""},
                                           Layout{"ext4_inline_data", "ext4", {"-O", "inline_data"}, ""},
                                           Layout{"xfs", "xfs", {}, ""}, Layout{"btrfs", "btrfs", {}, ""},
                                           Layout{"btrfs_compressed", "btrfs", {}, "compress-force=zlib"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaly
