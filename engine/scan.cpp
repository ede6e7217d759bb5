// SPDX-License-Identifier: GPL-2.0-or-later
#include <linux/btrfs_tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/analysis.h"
#include "engine/estimates.h"
#include "engine/extents.h"
#include "engine/fragstate.h"
#include "engine/records.h"
#include "engine/volumes.h"
#include "platform/btrfs_extents.h"

namespace tessaly {

namespace {
// Measured on ext4 and xfs: opening first pays once more than about three files in five need a map.
constexpr uint32_t kMapFirstAbovePercent = 60;

// More than one real run: only then can a bound on one of them leave the file in two pieces.
bool HasSeveralRealRuns(const ExtentList& extents) {
    int real = 0;
    for (const Extent& run : extents) {
        if (!run.isVirtual && ++real > 1) return true;
    }
    return false;
}
}  // namespace

const FileList& FolderNode::ScanFiles(bool rescan, const platform::ExtentSource& extents, const StateChanged& changed) {
    if (!rescan) return files;
    // Alone, the folder's own files are all that bound its estimates.
    FolderScanResult result = CollectScan(extents);
    EstimateBounds bounds;
    bounds.Take(this, result);
    ApplyScan(std::move(result), changed);
    FolderNode* self = this;
    bounds.Apply({&self, 1}, changed);
    return files;
}

void ScanContext::Begin(const VolumeInfo& volume, int folderFd, unsigned readers) {
    analyseFolders = volume.analyseFolders;
    if (clusterSize == 0) clusterSize = platform::ClusterSizeOf(folderFd);
    // Where payload lengths are estimated, the places of every file mapped bound them. Mapping
    // first would map files of one block that a stat spares, and only on one reader: the places,
    // and so the counts, would depend on the number of readers.
    keepRunStarts = platform::BtrfsTreeSearchRefused(folderFd);
    // Opens and closes on several threads wait for each other on the process's table of
    // descriptors, where stats do not: with more than one reader, stat first pays always.
    mapFirstMayPay = volume.mapsCostLittle && readers <= 1 && !keepRunStarts;
}

FolderScanResult FolderNode::CollectScan(const platform::ExtentSource& extents) const {
    ScanContext context;
    context.extents = &extents;
    const int fd = OpenFolder(context);
    if (fd < 0) {
        FolderScanResult result;
        const int error = errno;
        result.unreadable.push_back({path, ReasonOfError(error), error});
        result.notThere = IsNotThere(error);
        return result;
    }
    context.Begin(g_volumes.FindVolume(this), fd, 1);
    FolderScanResult result = CollectScanAt(fd, context);
    close(fd);
    return result;
}

FolderEntryScan::FolderEntryScan(int folderFd, const std::string& folderPath, ScanContext& context)
    : fd_(folderFd), path_(folderPath), context_(context) {
    struct stat folder {};
    if (fstat(folderFd, &folder) == 0) {
        result_.device = folder.st_dev;
        result_.inode = folder.st_ino;
        // btrfs shows each subvolume that a snapshot left out as an empty folder, all of them
        // with this one number and one device.
        result_.identified = folder.st_ino != BTRFS_EMPTY_SUBVOL_DIR_OBJECTID;
    }
    if (context.clusterSize == 0) context.clusterSize = platform::ClusterSizeOf(folderFd);
}

void FolderEntryScan::Unreadable(std::string_view name, int error) {
    std::string entryPath = path_;
    entryPath += name;
    result_.unreadable.push_back({std::move(entryPath), ReasonOfError(error), error});
}

void FolderEntryScan::Entry(const platform::DirEntry& entry, bool oneBlockFolder) {
    ScanContext& context = context_;
    const int folderFd = fd_;
    FolderScanResult& result = result_;
    const uint32_t clusterSize = context.clusterSize;
    // Reused by every entry of every folder this thread reads, so that only a record's own copy
    // allocates, up to the size trimmed at the end.
    ExtentList& extents = Extents();
    const char* name = entry.name.data();  // NUL-terminated: it points into the listing
    if (entry.type == platform::EntryType::Folder) {
        if (!context.analyseFolders || oneBlockFolder) return;
    } else if (entry.type == platform::EntryType::File) {
        ++result.fileCount;
    } else {
        return;  // links, FIFOs, sockets and devices are never opened
    }
    // An entry of at most one allocated block cannot lie in two pieces: its statx, which a
    // record needs anyway, spares the open, the map and the close. Delayed allocation counts
    // in the blocks (ext4, xfs, btrfs), ext4's inline data and xfs's short folders have none
    // and map as one piece or none, btrfs counts compressed data by its size in the file:
    // none of them is ever skipped wrongly. A name that another mount covers, or that is no
    // longer what the listing said, goes the long way, as before.
    platform::EntryAttributes attributes;
    auto knownWhole = [&] {
        return !platform::OnOtherMount(context.volumeMount, attributes.mount) && attributes.type == entry.type &&
               OneUnitAtMost(*context.extents, attributes.allocatedBytes, clusterSize);
    };
    // Where most files need a map anyway and a map costs little, the stat of every file costs
    // more than it spares: files are then mapped first, and only a fragmented one is stat'ed.
    const bool isFile = entry.type == platform::EntryType::File;
    const bool mapFirst = isFile && context.mapFirstMayPay && context.mapped.Above(kMapFirstAbovePercent);
    bool stated = false;
    if (!mapFirst) {
        stated = platform::StatEntryAt(folderFd, name, attributes);
        if (stated && knownWhole()) {
            if (isFile) context.mapped.Add(false);
            return;
        }
        if (isFile) context.mapped.Add(true);
    }
    if (context.beforeOpen) context.beforeOpen(folderFd, name);
    // A folder on another mount is not opened (EXDEV), nor one swapped for a link, nor
    // anything but a regular file in a file's place (EFTYPE).
    platform::FileHandle file = platform::OpenEntryAt(folderFd, name, entry.type, clusterSize);
    if (!file.valid()) {
        const int error = errno;
        // What the stat would have told whole is whole, whether or not it can be opened.
        if (mapFirst && platform::StatEntryAt(folderFd, name, attributes) && knownWhole()) return;
        // A folder that cannot be opened says so when its own turn comes; what is no longer a
        // regular file is left out as the listing would have left it.
        if (isFile && error != EFTYPE) Unreadable(entry.name, error);
        return;
    }
    if (stated && attributes.type == entry.type) file.size = static_cast<int64_t>(attributes.size);
    // A fragmented file mapped first is stat'ed once, for the hole at its end and its record;
    // so is one whose estimate says one piece of several payloads, which the walk's end may
    // find in several pieces.
    const bool fragmented =
        QueryOpenedExtents(*context.extents, file, counts_, extents, stated ? nullptr : &attributes);
    const bool kept = fragmented || (!counts_.exact && HasSeveralRealRuns(extents));
    if (mapFirst) context.mapped.Add(counts_.allocatedClusters > 1);
    if (kept && !stated) {
        stated = attributes.type != platform::EntryType::Other || platform::StatOpenedEntry(file.fd, attributes);
    }
    const int statError = errno;
    platform::CloseEntry(file);
    // A file mounted over (containers bind files such as resolv.conf) shows another disk's
    // extents.
    const bool otherMount = stated && platform::OnOtherMount(context.volumeMount, attributes.mount);
    if (!fragmented && (!kept || !stated || otherMount)) {
        // An estimated payload's place bounds the others' wherever they are estimated.
        if ((context.keepRunStarts || !counts_.exact) && !otherMount) {
            for (const Extent& run : extents) {
                if (!run.isVirtual) result.runStarts.push_back(run.lcn);
            }
        }
        return;
    }
    if (!stated) {
        Unreadable(entry.name, statError);
        return;
    }
    if (otherMount) {
        result.unreadable.push_back({path_ + std::string(entry.name), UnreadableReason::OtherMount, 0});
        return;
    }
    auto record = std::make_unique<FileRecord>();
    record->name.assign(entry.name);
    record->isFolder = entry.type == platform::EntryType::Folder;
    record->extents = extents;
    record->Describe(counts_, attributes);
    if (fragmented) {
        result.files.push_back(std::move(record));
    } else {
        result.estimatedWhole.push_back({result.files.size(), std::move(record)});
    }
}

ExtentList& FolderEntryScan::Extents() {
    thread_local ExtentList extents;
    return extents;
}

FolderScanResult FolderEntryScan::Finish(int listingError) {
    // A file of many runs does not keep its room held for the rest of the thread's life.
    ExtentList& extents = Extents();
    if (extents.capacity() > 4096) ExtentList().swap(extents);
    if (listingError != 0) result_.unreadable.push_back({path_, ReasonOfError(listingError), listingError});
    return std::move(result_);
}

FolderScanResult FolderNode::CollectScanAt(int folderFd, ScanContext& context,
                                           const std::vector<bool>* oneBlockSubfolders) const {
    FolderEntryScan scan(folderFd, path, context);
    size_t subfolder = 0;  // the listing's subfolders so far, to compare with the node's
    bool subfoldersChanged = false;
    platform::EntryReader listing(folderFd);
    platform::DirEntry entry;
    while (listing.Next(entry)) {
        if (!IsListedName(entry.name)) continue;
        bool oneBlock = false;
        if (entry.type == platform::EntryType::Folder) {
            const bool known =
                !subfoldersChanged && subfolder < subfolders.size() && subfolders[subfolder]->displayName == entry.name;
            if (!known) subfoldersChanged = true;
            oneBlock = known && oneBlockSubfolders && subfolder < oneBlockSubfolders->size() &&
                       (*oneBlockSubfolders)[subfolder];
            ++subfolder;
        }
        scan.Entry(entry, oneBlock);
    }
    FolderScanResult result = scan.Finish(listing.error());
    result.subfoldersChanged = subfoldersChanged || subfolder != subfolders.size();
    for (auto& record : result.files) record->folder = const_cast<FolderNode*>(this);
    return result;
}

void FolderNode::ApplyScan(FolderScanResult&& result, const StateChanged& changed) {
    const bool wasEmpty = files.empty();
    FreeFiles();
    files = std::move(result.files);
    for (auto& record : files) record->folder = this;
    fileCount = result.fileCount;
    scanned = true;
    if (files.empty() != wasEmpty) UpdateFragState(this, changed);
}

}  // namespace tessaly
