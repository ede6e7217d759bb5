// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/analysis.h"
#include "engine/volumes.h"
#include "folder_fixture.h"
#include "text/list_texts.h"

namespace tessaly {
namespace {

using testing::FolderTree;
using testing::StateLog;

// Scans real directory trees with a substitute source of extents, so the tests choose the fragment
// counts while names, sizes and times come from the file system. Single folders go through
// ScanFiles, which refreshes a node's records, file count and state and passes state changes up to
// the parent. Whole trees go through AnalyseTree, with its readers, hooks and cancellation. The
// volume registry g_volumes is shared by the whole process, so a test that replaces its services
// has to put the usual ones back.
class FolderScan : public FolderTree {};

// Two one-cluster runs apart on disk for every entry, or only for folders (the fixture's answer
// for the files).
struct TwoPieces final : testing::SizeIsFragments {
    explicit TwoPieces(bool onlyFolders) : onlyFolders(onlyFolders) {}
    bool ReadRuns(const platform::FileHandle& file, platform::RunSink& sink) const override {
        struct stat st {};
        fstat(file.fd, &st);
        if (onlyFolders && !S_ISDIR(st.st_mode)) return SizeIsFragments::ReadRuns(file, sink);
        // The file's clusters 0 and 1 follow each other without a hole, but LCN 50 does not
        // continue LCN 10, so they make two fragments.
        sink.Add({0, 10, 1, 0});
        sink.Add({1, 50, 1, 0});
        return true;
    }
    bool onlyFolders;
};

TEST_F(FolderScan, CountsFilesAndRecordsFragmentedOnes) {
    File("three", 3);
    File("contiguous", 5000);
    File(".hidden", 7);
    File("small", 1023);
    Folder("sub");
    File("sub/deeper", 9);
    ASSERT_EQ(0, symlink((base_ + "three").c_str(), (base_ + "link").c_str()));
    // The link and the FIFO are not regular files, and sub/deeper belongs to another folder's
    // scan. That leaves three, contiguous and small to be counted.
    mkfifo((base_ + "fifo").c_str(), 0644);

    FolderNode root("tree", base_, nullptr);
    const FileList& files = root.ScanFiles(true, extents_);
    EXPECT_EQ(root.GetFileCount(), 3) << "regular files only; dot files neither counted nor analysed";
    ASSERT_EQ(files.size(), 1u);
    const FileRecord& r = *files.front();
    EXPECT_EQ(r.name, "three");
    EXPECT_EQ(r.folder, &root);
    EXPECT_FALSE(r.isFolder);
    EXPECT_EQ(r.fragments, 3u);
    EXPECT_EQ(r.totalClusters, 12u);
    EXPECT_EQ(r.allocatedClusters, 12u);
    // 3 fragments in 12 clusters: 3 * 100 / 12 = 25.
    EXPECT_EQ(r.fragPercent, 25u);
    EXPECT_EQ(FragPercentText(r), "25 %");
    EXPECT_EQ(FragmentsText(r), "3");
    // Kilobytes are rounded down, so 3 bytes show as 0.
    EXPECT_EQ(r.sizeKb, 0u);
    EXPECT_EQ(RecordSizeText(r), "0 KB");
    EXPECT_EQ(r.extents.size(), 3u);
    EXPECT_NE(r.modified, FileTime{});
    EXPECT_NE(r.accessed, FileTime{});
    EXPECT_NE(FileTimeText(r.modified), "Unknown");
    EXPECT_EQ(r.FullPath(), base_ + "three");

    // Addresses are compared, not contents: the caller gets the node's own list, not a copy.
    EXPECT_EQ(&root.ScanFiles(false), &files) << "without rescan only the list comes back";
}

TEST_F(FolderScan, SizeInWholeKilobytes) {
    // A sparse 5 GiB file with fragments: its size comes from the listing, not from its clusters.
    File("big", 5);
    // Growing the file this way writes no data, so the test needs no 5 GiB of disk. 5 * 2^30 /
    // 1024 = 5,242,880 KB, far more than the two clusters TwoPieces reports.
    ASSERT_EQ(truncate((base_ + "big").c_str(), 5LL << 30), 0);
    FolderNode root("tree", base_, nullptr);
    const FileList& files = root.ScanFiles(true, TwoPieces(false));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.front()->sizeKb, 5242880u);
    EXPECT_EQ(RecordSizeText(*files.front()), "5,242,880 KB");
}

TEST_F(FolderScan, FoldersAreAnalysedOnlyWhereTheVolumeSaysSo) {
    // A volume service with one fixed drive whose root is the test's directory. The answer of
    // AnalysesFolders is the one thing that differs between the two passes. The folders member has
    // no initial value, so it must be set before the registry takes the object.
    struct OneDisk final : VolumeServices {
        std::string root;
        bool folders;
        std::vector<platform::Drive> LogicalDrives() override { return {{root, platform::DriveType::Fixed}}; }
        std::string VolumeLabel(const std::string&) override { return ""; }
        int OpenVolume(const std::string&) override { return -1; }
        bool AnalysesFolders(int) override { return folders; }
        void CloseVolume(int) override {}
    };
    Folder("dir");
    File("file", 4);
    const TwoPieces folderPieces(true);  // folders lie in two pieces on this disk
    for (bool folders : {false, true}) {
        SCOPED_TRACE(folders ? "folders analysed" : "folders not analysed");
        auto disk = std::make_unique<OneDisk>();
        disk->root = base_;
        disk->folders = folders;
        // Dropping the old roots first makes sure that the front root fetched below is not one
        // left from the pass before.
        g_volumes.DeleteRoots();
        g_volumes.UseServices(std::move(disk));
        // The registry owns this node, so neither it nor its file list may be used after the next
        // DeleteRoots.
        FolderNode* root = g_volumes.GetRoots().front();
        const FileList& files = root->ScanFiles(true, folderPieces);
        EXPECT_EQ(root->GetFileCount(), 1) << "folders never count";
        ASSERT_EQ(files.size(), folders ? 2u : 1u);
        if (folders) {
            // The listing promises no order, so the folder's record is found by name.
            const FileRecord& dir = files[0]->name == "dir" ? *files[0] : *files[1];
            EXPECT_TRUE(dir.isFolder);
        }
    }
    g_volumes.DeleteRoots();
    g_volumes.UseServices(MakeLinuxVolumeServices());  // for the tests that follow in this process
}

TEST_F(FolderScan, StateUpdatesOnlyWhenEmptinessChanges) {
    Folder("f");
    File("f/a", 2);
    File("f/b", 3);
    File("f/c", 4);
    FolderNode root("tree", base_, nullptr);
    FolderNode* f = Node(root, "f");
    ASSERT_NE(f, nullptr);
    StateLog log;
    const StateChanged told = log.Report();
    using Calls = std::vector<std::pair<const FolderNode*, int>>;

    f->ScanFiles(true, extents_, told);
    EXPECT_EQ(f->GetState(), 2);
    // The scanned folder reports first, with 2 for records of its own, then its parent, with 1 for
    // records somewhere below it.
    EXPECT_EQ(log.calls, (Calls{{f, 2}, {&root, 1}}));

    std::filesystem::remove(base_ + "f/c");
    f->ScanFiles(true, extents_, told);
    EXPECT_EQ(f->ScanFiles(false).size(), 2u);
    EXPECT_EQ(log.calls.size(), 2u) << "three records to two: no update";

    std::filesystem::remove(base_ + "f/a");
    std::filesystem::remove(base_ + "f/b");
    f->ScanFiles(true, extents_, told);
    EXPECT_EQ(f->GetState(), 0);
    // With its last records gone f falls back to 0, and the root follows because no other folder
    // below it holds any.
    EXPECT_EQ(log.calls, (Calls{{f, 2}, {&root, 1}, {f, 0}, {&root, 0}}));

    f->ScanFiles(true, extents_, told);
    EXPECT_EQ(log.calls.size(), 4u) << "none before and after: no update";
}

TEST_F(FolderScan, FolderThatCanNoLongerBeListed) {
    Folder("f");
    File("f/a", 2);
    File("f/plain", 5000);
    FolderNode root("tree", base_, nullptr);
    FolderNode* f = Node(root, "f");
    ASSERT_NE(f, nullptr);
    f->ScanFiles(true, extents_);
    // Both files count, though only f/a has a record: 5000 bytes lie in one piece under the
    // fixture's source.
    ASSERT_EQ(f->GetFileCount(), 2);
    // The node outlives its directory, so the next scan has to replace what it held: the count
    // goes from 2 to 0 and the root's state is cleared too.
    std::filesystem::remove_all(base_ + "f");
    EXPECT_TRUE(f->ScanFiles(true, extents_).empty());
    EXPECT_EQ(f->GetFileCount(), 0);
    EXPECT_EQ(f->GetState(), 0) << "the dropped records update the state";
    EXPECT_EQ(root.GetState(), 0);
}

// The walk maps every entry with the source it is given, on every reader, a folder made
// between its passes included.
TEST_F(FolderScan, TheWalkMapsWithTheSourceItIsGiven) {
    File("three", 3);
    File("contiguous", 5000);
    Folder("sub");
    File("sub/seven", 7);
    for (unsigned readers : {1u, 3u}) {
        SCOPED_TRACE(readers);
        FolderNode root("tree", base_, nullptr);
        AnalysisOptions options;
        options.readers = readers;
        options.extents = &extents_;
        bool made = false;
        // Made at the one open of sub, before its listing: where a link count told the count
        // that sub holds no folder, the scan finds the folder new.
        options.beforeOpenFolder = [&](int, const char* path) {
            // The hook is told of each folder opened, so it acts on sub alone and, thanks to the
            // flag, just once per walk.
            if (made || std::string(path) != "sub") return;
            made = true;
            Folder("sub/late");
            File("sub/late/five", 5);
        };
        const AnalysisResult result = AnalyseTree(&root, options);
        // Removed before the checks, so that the next pass starts without it and a node found for
        // sub/late below can only come from the walk, not from a fresh listing.
        std::filesystem::remove_all(base_ + "sub/late");
        EXPECT_EQ(result.files, 4u);
        // Three, seven and five are in pieces; contiguous is the fourth file and is whole.
        EXPECT_EQ(result.fragmented, 3u) << "files of a few bytes are one piece on any real disk";
        FolderNode* late = Node(root, "sub/late");
        ASSERT_NE(late, nullptr);
        ASSERT_EQ(late->GetFiles().size(), 1u);
        EXPECT_EQ(late->GetFiles().front()->fragments, 5u);
    }
}

// Cancel during the count, while readers still list folders below the ones counted: the walk
// says it was cancelled, applies nothing, and leaves no reader at a folder it let go (the
// sanitizer build sees such a reader).
TEST_F(FolderScan, CancelInTheCountStopsEveryReaderFirst) {
    // 30 folders, 900 below them and 900 below those: 1830 in all, so the count is far from done
    // when it is cancelled at 5.
    for (int a = 0; a < 30; ++a) {
        for (int b = 0; b < 30; ++b) Folder("d" + std::to_string(a) + "/s" + std::to_string(b) + "/t");
    }
    for (unsigned readers : {1u, 8u}) {
        SCOPED_TRACE(readers);
        FolderNode root("tree", base_, nullptr);
        AnalysisOptions options;
        options.readers = readers;
        int counted = 0;
        options.counting = [&](int count) { counted = count; };
        // Cancellation depends on the number the counting hook last stored, so it turns true in
        // the middle of the count, at the same point for one reader and for eight.
        options.cancelled = [&] { return counted >= 5; };
        int applied = 0;
        options.applied = [&](const FolderNode&, std::span<const UnreadableEntry>) { ++applied; };
        const AnalysisResult result = AnalyseTree(&root, options);
        EXPECT_TRUE(result.cancelled);
        // A higher number would mean that the count went on after cancelled had turned true.
        EXPECT_EQ(counted, 5);
        EXPECT_EQ(applied, 0);
        EXPECT_TRUE(result.folders.empty());
    }
}

}  // namespace
}  // namespace tessaly
