// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The in-memory model: folders (with drive roots at the top) and the records of fragmented entries.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/extents.h"
#include "engine/unreadable.h"
#include "platform/entry.h"

namespace tessaly {

class FolderNode;
struct VolumeInfo;
using FileTime = platform::FileTime;

// fragments × 100 / totalClusters, truncated, at least 1.
[[nodiscard]] uint64_t FragmentationPercent(uint64_t fragments, uint64_t totalClusters);

struct FileRecord {
    std::string name;  // as listed: raw bytes, not necessarily UTF-8
    FileTime modified{};
    FileTime created{};  // where hasCreated
    FileTime accessed{};
    FileTime changed{};  // ctime
    uint64_t inode = 0;
    uint64_t sizeKb = 0;  // whole KiB, as the list shows and sorts it
    uint64_t size = 0;    // bytes
    uint64_t fragments = 0;
    uint64_t totalClusters = 0;
    uint64_t allocatedClusters = 0;
    FolderNode* folder = nullptr;  // not owned
    ExtentList extents;
    // Beside the flags, so that a record takes 136 bytes: a walk keeps one per fragmented entry.
    uint32_t fragPercent = 0;
    bool isFolder = false;
    bool hasSharedExtents = false;  // some of its data is shared with another file or a snapshot
    bool exactCounts = true;        // false: the counts are the best estimate FIEMAP allows
    bool hasCreated = false;        // the file system recorded a birth time

    // The counts, size and times of the entry; the front ends format them when they show them.
    void Describe(const ExtentCounts& counts, const platform::EntryAttributes& attributes);
    // The counts alone.
    void SetCounts(const ExtentCounts& counts);
    [[nodiscard]] std::string FullPath() const;
    void AppendFullPath(std::string& out) const;  // the same, at the end of out
};

using FileList = std::vector<std::unique_ptr<FileRecord>>;
using FolderList = std::vector<std::unique_ptr<FolderNode>>;

// A file whose estimated counts say one piece: kept aside until the walk is done, when the
// places of the other files may show it in several.
struct EstimatedWhole {
    size_t position = 0;  // the folder's records listed before it
    std::unique_ptr<FileRecord> record;
};

// A regular file that a scan mapped in one piece, every run with its place on disk, or that it
// kept as such from an earlier scan: who it was then, which a later walk compares with its stat.
struct WholeFile {
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t changedNs = 0;  // ctime, nanoseconds since the epoch
    friend bool operator==(const WholeFile&, const WholeFile&) = default;
};

// What an earlier scan of the same folders on the same volume found in one piece, for a walk
// that maps again only what may have changed since. A file keeps that state, on its stat alone,
// while its inode, size and ctime are those saved and its ctime is before settledBeforeNs: no
// write, truncation or allocation leaves the ctime as it was, and delayed allocation places data
// only after the write, so a file changed shortly before that scan may have moved since. A file
// fragmented then is always mapped: defragmenters mend files without changing their ctime.
struct WholeBaseline {
    // By folder path (ending in "/"), each folder's files sorted by inode.
    std::unordered_map<std::string, std::vector<WholeFile>> byFolder;
    int64_t settledBeforeNs = 0;
    // The saved state of the file of that inode in that folder's list; null when it has none.
    [[nodiscard]] static const WholeFile* Find(const std::vector<WholeFile>& files, uint64_t inode);
};

// What one folder's scan found, before it is applied to the node. A walk holds one per folder
// until it ends: the small members share one word.
struct FolderScanResult {
    FileList files;
    std::vector<UnreadableEntry> unreadable;  // entries of the folder that could not be read
    std::vector<EstimatedWhole> estimatedWhole;
    // Where the real runs of the other files mapped begin, where ScanContext::keepRunStarts asks.
    std::vector<int64_t> runStarts;
    std::vector<WholeFile> whole;  // where ScanContext::keepWhole: the files in one piece, by inode
    // The folder that was read (st_dev, st_ino of its descriptor): a folder renamed or swapped
    // during a walk can be reached under two names.
    uint64_t device = 0;
    uint64_t inode = 0;
    int fileCount = 0;
    int kept = 0;  // files kept in one piece from ScanContext::baseline, unopened
    bool identified = false;
    bool subfoldersChanged = false;  // the listing's subfolders are not the node's, name for name
    // Nothing was read: its name no longer led to a folder of the volume (or its parent could
    // not be opened), so it is no folder of the tree.
    bool notThere = false;
};

// The share of the files scanned last that needed a map, over a window that forgets the older
// half as it fills, so that it follows the tree from folder to folder.
class MappedShare {
public:
    void Add(bool mapped) {
        if (seen_ == kWindow) {
            seen_ /= 2;
            mapped_ /= 2;
        }
        ++seen_;
        mapped_ += mapped ? 1 : 0;
    }
    [[nodiscard]] bool Above(uint32_t percent) const { return seen_ >= kFirst && mapped_ * 100 > percent * seen_; }

private:
    static constexpr uint32_t kWindow = 64;
    static constexpr uint32_t kFirst = 8;  // before that, no share is known
    uint32_t seen_ = 0;
    uint32_t mapped_ = 0;
};

// How the engine tells whoever applies a change that a folder's state (FragState) changed, with
// the new state, so that a front end shows it; called on the thread that applies the change, the
// folders in the order they changed. Empty: the change is kept in the model only.
using StateChanged = std::function<void(const FolderNode& folder, int state)>;

// What the scan of an open folder takes from its volume, found once per walk.
struct ScanContext {
    platform::MountId volumeMount;  // of the folder the walk began in
    uint32_t clusterSize = 0;       // 0: asked of the first folder scanned
    bool analyseFolders = false;
    bool mapFirstMayPay = false;  // files may be mapped first, where most need a map anyway
    // Payload lengths are estimated on this volume: the places of files in one piece bound them.
    bool keepRunStarts = false;
    MappedShare mapped;  // of this thread's files
    // What an earlier scan found in one piece: such a file unchanged since is not mapped again.
    const WholeBaseline* baseline = nullptr;
    // Keep each folder's files in one piece (FolderScanResult::whole), for a later walk's baseline.
    bool keepWhole = false;
    // Where the runs of the entries come from; tests give a fake one.
    const platform::ExtentSource* extents = &platform::KernelExtents();
    // As root, the maps of the walk's whole btrfs subvolume or xfs volume (on mapsDevice), read
    // before the walk: its files are mapped from them, unopened. Null: each file by itself.
    const platform::InodeExtents* maps = nullptr;
    uint64_t mapsDevice = 0;
    // Tests only: called just before an entry is opened, after any stat of it by name, so that a
    // test can put something else in its place there.
    std::function<void(int folderFd, const char* name)> beforeOpen;
    // Tests only: called just before a folder is opened, with the descriptor the open starts at
    // and the path below it (the folder's name last), so that a test can change the name's
    // target between the listing that found it and its open.
    std::function<void(int atFd, const char* path)> beforeOpenFolder;

    // Takes what the volume and the folder the walk begins in (opened by OpenFolder) tell, for a
    // walk of readers threads.
    void Begin(const VolumeInfo& volume, int folderFd, unsigned readers);
    // After Begin: reads the maps of every file of the walk's volume (btrfs: its subvolume) where
    // the kernel allows it and the walk begins at its root (or the btrfs tree is small), and sets
    // maps and mapsDevice; null otherwise. folderFd: the walk's top, opened by OpenFolder.
    // With more than one reader the maps are read on a thread of their own during the count.
    std::unique_ptr<platform::InodeExtents> ReadWholeMaps(int folderFd, unsigned readers);
};

// The scan of one open folder's entries, one at a time as its listing gives them, for a caller
// that lists the folder itself for its own ends too (the count, for the subfolders): what
// CollectScanAt does, that being its own caller. The records' folder is set when applied.
class FolderEntryScan {
public:
    // folderPath: the folder's path, ending in "/", for the entries that cannot be read.
    FolderEntryScan(int folderFd, const std::string& folderPath, ScanContext& context);
    FolderEntryScan(const FolderEntryScan&) = delete;
    FolderEntryScan& operator=(const FolderEntryScan&) = delete;

    // One entry of the listing that IsListedName lets through. oneBlockFolder: a folder that a
    // stat just taken found a folder of this volume of at most one block, not stat'ed again.
    void Entry(const platform::DirEntry& entry, bool oneBlockFolder = false);
    // What the scan found; listingError: why the listing stopped early, 0 at its end.
    [[nodiscard]] FolderScanResult Finish(int listingError);

private:
    static ExtentList& Extents();
    void Unreadable(std::string_view name, int error);
    // Whether the baseline's state of the stat'ed file holds now: counted, and kept where asked.
    bool KeptFromBaseline(const platform::EntryAttributes& attributes);

    const int fd_;
    const std::string& path_;
    ScanContext& context_;
    ExtentList& extents_;  // this thread's, looked up once per folder
    ExtentCounts counts_;
    FolderScanResult result_;
    const std::vector<WholeFile>* baseline_ = nullptr;  // this folder's, from context.baseline
};

// Why a subfolder that the listing of folderFd named is not one a walk enters, by one stat of it
// (into attributes): a link or a file in its place, another mount (another volume, or no disk at
// all: /proc, /sys), or nothing there any more (errno in error). None when it is a folder of the
// volume, or when the stat failed otherwise (error set): its open will tell.
[[nodiscard]] std::optional<UnreadableReason> NotToWalk(int folderFd, const char* name, platform::MountId volume,
                                                        platform::FolderAttributes& attributes, int& error);

class FolderNode {
public:
    FolderNode(std::string displayName, std::string path, FolderNode* parent);
    ~FolderNode();  // subfolders first (each with its subtree), in list order, then the records
    FolderNode(const FolderNode&) = delete;
    FolderNode& operator=(const FolderNode&) = delete;

    // Lists the child folders the first time it finds any; real directories on the same mount,
    // names beginning with "." left out unless hidden entries are shown.
    const FolderList& GetSubfolders();

    // With rescan, analyses the folder's entries again and replaces its records, telling changed
    // of the states that change; either way returns the records of the last scan.
    const FileList& ScanFiles(bool rescan, const platform::ExtentSource& extents = platform::KernelExtents(),
                              const StateChanged& changed = {});

    // The scan in two halves, for front ends that overlap the disk work of several folders:
    // Collect reads the disk and touches no node; Apply replaces the records and updates the
    // states (telling changed), on the thread that owns the model.
    [[nodiscard]] FolderScanResult CollectScan(const platform::ExtentSource& extents = platform::KernelExtents()) const;
    void ApplyScan(FolderScanResult&& result, const StateChanged& changed = {});
    // Collect for a folder the caller opened (OpenFolder, or below its parent's descriptor).
    // oneBlockSubfolders: per subfolder, in listing order, whether a stat just taken found it a
    // folder of this volume of at most one block; such an entry is not stat'ed again.
    [[nodiscard]] FolderScanResult CollectScanAt(int folderFd, ScanContext& context,
                                                 const std::vector<bool>* oneBlockSubfolders = nullptr) const;

    // Opens the folder for reading from its volume's mount point down, each folder below its
    // parent's descriptor, never following a link or leaving the mount; so no path is resolved
    // and no length limits the depth. -1 with errno on failure; context gets the volume's mount.
    [[nodiscard]] int OpenFolder(ScanContext& context) const;

    // Makes the subfolders those named, in that order: a folder still named keeps its node and
    // everything below it; a new name gets a new node. Returns the nodes created; the nodes of
    // folders no longer named go, detached, to gone.
    std::vector<FolderNode*> MergeSubfolders(std::vector<std::string>&& names, FolderList& gone);
    // Lists the subfolders afresh (as GetSubfolders would) and merges them in.
    std::vector<FolderNode*> RefreshSubfolders(FolderList& gone);
    // The subfolders as they are, without listing anything.
    [[nodiscard]] const FolderList& GetSubfoldersAsListed() const { return subfolders; }
    // Puts detached nodes back at the end of the subfolders.
    void AdoptSubfolders(FolderList&& nodes);
    // Adds records found fragmented after the scan was applied, each before the records that
    // were listed after it (positions ascending), telling changed of the states that change.
    void InsertRecords(std::vector<EstimatedWhole>&& records, const StateChanged& changed = {});

    void FreeFiles();
    // Drops the records of names that are not listed now (beginning with "." while hidden entries
    // are left out), as a scan under that rule would have kept none, or all of them (a folder
    // that is itself not listed now); the state follows.
    void DropUnlistedRecords(bool all = false, const StateChanged& changed = {});
    void Release();  // deletes subtree and records, as the destructor does

    [[nodiscard]] const std::string& GetPath() const { return path; }
    [[nodiscard]] const std::string& GetDisplayName() const { return displayName; }
    [[nodiscard]] int GetState() const { return state; }
    void SetState(int value) { state = value; }
    [[nodiscard]] FolderNode* GetParent() const { return parent; }
    [[nodiscard]] int GetFileCount() const { return fileCount; }
    // True once a scan was applied: a folder analysed with nothing fragmented differs from one
    // never analysed.
    [[nodiscard]] bool WasScanned() const { return scanned; }
    // Whether the last scan applied analysed names beginning with "." (hidden entries were shown).
    [[nodiscard]] bool ScannedHiddenEntries() const { return scannedHidden; }
    [[nodiscard]] const FileList& GetFiles() const { return files; }
    // The files the last scan found in one piece, where it was asked to keep them
    // (ScanContext::keepWhole), sorted by inode; taken, they are no longer held.
    [[nodiscard]] const std::vector<WholeFile>& GetWholeFiles() const { return wholeFiles; }
    std::vector<WholeFile> TakeWholeFiles() { return std::move(wholeFiles); }
    [[nodiscard]] const FolderNode& GetRoot() const;
    // A folder of a scan opened from the history: shown as it was saved, never read from this
    // machine's disks, whatever its path names here. Set on the root; true for all below it.
    [[nodiscard]] bool IsSaved() const { return GetRoot().saved; }
    void MarkSaved() { saved = true; }

private:
    // The names of the subfolders on the folder's own mount, as listed now; false when it cannot be listed.
    bool ListSubfolderNames(std::vector<std::string>& names) const;

    std::string path;  // ends in "/"
    std::string displayName;
    FileList files;
    std::vector<WholeFile> wholeFiles;
    FolderList subfolders;
    FolderNode* parent = nullptr;  // not owned
    int state = 0;
    int fileCount = 0;
    bool scanned = false;
    bool scannedHidden = false;
    bool saved = false;
};

}  // namespace tessaly
