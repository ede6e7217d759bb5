// SPDX-License-Identifier: GPL-2.0-or-later
#include <linux/btrfs_tree.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/analysis.h"
#include "engine/estimates.h"
#include "engine/extents.h"
#include "engine/fragstate.h"
#include "engine/records.h"
#include "engine/volumes.h"
#include "platform/btrfs_extents.h"
#include "platform/btrfs_tree.h"
#include "platform/fsmap.h"
#include "platform/mounts.h"

namespace tessaly {

namespace {
// Measured on ext4 and xfs: opening first pays once more than about three files in five need a map.
constexpr uint32_t kMapFirstAbovePercent = 60;
// A subvolume tree this small is read whole in about a millisecond.
constexpr uint64_t kSmallTreeBytes = 1 << 20;
// The reverse map is read by one thread, while more readers walk ever faster: measured on xfs
// against the walk of every file (100,000 files), 0.57 of its time at 2 readers, 0.94 at 4,
// 1.46 at 8.
constexpr unsigned kReverseMapReaders = 4;

// More than one real run: only then can a bound on one of them leave the file in two pieces.
bool HasSeveralRealRuns(const ExtentList& extents) {
    int real = 0;
    for (const Extent& run : extents) {
        if (!run.isVirtual && ++real > 1) return true;
    }
    return false;
}
// Whether every run of a map has its place on disk: delayed allocation may yet place the data
// of a run without one elsewhere, with no change of the file's ctime.
bool Settled(const ExtentList& extents) {
    for (const Extent& run : extents) {
        if (run.flags & platform::run_flags::kDelayed) return false;
    }
    return true;
}
// As root: a file of the volume whose maps the walk read whole is mapped from them, unopened,
// and only one found fragmented is stat'ed, for its record. False where the file is to be
// mapped the usual way: the maps hold nothing of it (made since, or without data), its name
// now leads elsewhere (another file, another mount), or they cannot tell what FIEMAP would.
bool ScanFromMaps(int folderFd, const platform::DirEntry& entry, const ScanContext& context, FolderScanResult& result,
                  ExtentList& extents) {
    using platform::InodeAnswer;
    ExtentCounts counts;
    const uint32_t clusterSize = context.clusterSize;
    const InodeAnswer answer =
        QueryInodeExtents(*context.maps, entry.inode, folderFd, clusterSize, false, -1, counts, extents);
    if (answer == InodeAnswer::OnePiece) return true;
    if (answer != InodeAnswer::Runs) return false;
    if (counts.fragments <= 1) return true;
    platform::EntryAttributes attributes;
    if (!platform::StatEntryAt(folderFd, entry.name.data(), attributes) ||
        attributes.type != platform::EntryType::File || attributes.inode != entry.inode ||
        platform::OnOtherMount(context.volumeMount, attributes.mount)) {
        return false;
    }
    const auto endVcn = static_cast<int64_t>((attributes.size + clusterSize - 1) / clusterSize);
    if (QueryInodeExtents(*context.maps, entry.inode, folderFd, clusterSize, true, endVcn, counts, extents) !=
        InodeAnswer::Runs) {
        return false;
    }
    if (counts.fragments <= 1) return true;
    auto record = std::make_unique<FileRecord>();
    record->name.assign(entry.name);
    record->extents = extents;
    record->Describe(counts, attributes);
    result.files.push_back(std::move(record));
    return true;
}

// Maps read on a thread of their own while the count lists the folders, which a single read of
// the tree or the reverse map would otherwise hold up: the first reader that needs them waits.
// Where the read fails, every file is mapped by itself.
class MapsReadAhead final : public platform::InodeExtents {
public:
    MapsReadAhead(int fd, std::function<std::unique_ptr<platform::InodeExtents>(int fd)> read)
        : thread_([this, fd, read = std::move(read)] {
              std::unique_ptr<platform::InodeExtents> maps = read(fd);
              close(fd);
              std::lock_guard lock(mutex_);
              maps_ = std::move(maps);
              ready_.store(true, std::memory_order_release);
              readyCv_.notify_all();
          }) {}
    ~MapsReadAhead() override { thread_.join(); }
    MapsReadAhead(const MapsReadAhead&) = delete;
    MapsReadAhead& operator=(const MapsReadAhead&) = delete;

    platform::InodeAnswer ReadRuns(uint64_t inode, uint32_t clusterSize, bool withSharing, int fd,
                                   platform::RunSink& sink) const override {
        if (!ready_.load(std::memory_order_acquire)) {
            std::unique_lock lock(mutex_);
            readyCv_.wait(lock, [this] { return ready_.load(std::memory_order_relaxed); });
        }
        return maps_ ? maps_->ReadRuns(inode, clusterSize, withSharing, fd, sink) : platform::InodeAnswer::NotHeld;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable readyCv_;
    std::atomic<bool> ready_{false};
    std::unique_ptr<platform::InodeExtents> maps_;
    std::thread thread_;  // last: it starts once the rest is made
};

// Whether the walk's top is the root of its whole file system: a mount's root that shows the
// file system's own root, not a bind's subfolder.
bool AtFileSystemRoot(int folderFd, const platform::MountId& mount) {
    struct statx sx {};
    if (statx(folderFd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &sx) != 0 ||
        !(sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || !(sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) ||
        !mount.known) {
        return false;
    }
    for (const platform::Mount& m : platform::Mounts()) {
        if (m.id == mount.id) return m.fsRoot == "/";
    }
    return false;
}

// Whether a file is mounted over a name below the walk's mount (containers bind files such as
// resolv.conf): the listing then names the file below it, whose map says nothing of the one
// shown there. A folder mounted over one is met by the walk itself.
bool FileMountedBelow(const platform::MountId& mount) {
    if (!mount.known) return true;
    const std::vector<platform::Mount> mounts = platform::Mounts();
    std::string own;
    for (const platform::Mount& m : mounts) {
        if (m.id == mount.id) own = m.root;
    }
    if (own.empty()) return true;
    for (const platform::Mount& m : mounts) {
        if (m.root.size() <= own.size() || m.root.compare(0, own.size(), own) != 0) continue;
        const std::string point = m.root.substr(0, m.root.size() - 1);
        struct statx sx {};
        if (statx(AT_FDCWD, point.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_TYPE,
                  &sx) != 0 ||
            !S_ISDIR(sx.stx_mode)) {
            return true;
        }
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
    // A baseline is compared with each file's stat, and a history keeps what the stat tells.
    mapFirstMayPay = volume.mapsCostLittle && readers <= 1 && !keepRunStarts && !baseline && !keepWhole;
}

std::unique_ptr<platform::InodeExtents> ScanContext::ReadWholeMaps(int folderFd, unsigned readers) {
    struct stat top {};
    if (keepRunStarts || extents != &platform::KernelExtents() || clusterSize == 0 || fstat(folderFd, &top) != 0) {
        return nullptr;
    }
    std::function<std::unique_ptr<platform::InodeExtents>(int fd)> read;
    platform::BtrfsSubvolumeInfo subvolume;
    if (platform::ReadBtrfsSubvolumeInfo(folderFd, subvolume) == 0) {
        // The whole subvolume is walked from its root; below it, a small tree costs less to read
        // whole than the walk of a few folders.
        if (top.st_ino != BTRFS_FIRST_FREE_OBJECTID && subvolume.treeBytes > kSmallTreeBytes) return nullptr;
        read = [readers](int fd) -> std::unique_ptr<platform::InodeExtents> {
            auto tree = std::make_unique<platform::BtrfsSubvolumeExtents>();
            return tree->Read(fd, readers) == 0 ? std::move(tree) : nullptr;
        };
    } else if (readers <= kReverseMapReaders && platform::XfsReverseMap::ReadsVolumeOf(folderFd) &&
               AtFileSystemRoot(folderFd, volumeMount)) {
        // Elsewhere the reverse map is of the whole volume: read only for a walk of all of it.
        read = [](int fd) -> std::unique_ptr<platform::InodeExtents> {
            auto reverse = std::make_unique<platform::XfsReverseMap>();
            return reverse->Read(fd) == 0 ? std::move(reverse) : nullptr;
        };
    } else {
        return nullptr;
    }
    // Asked last: it reads the mount table.
    if (FileMountedBelow(volumeMount)) return nullptr;
    std::unique_ptr<platform::InodeExtents> whole;
    if (readers > 1) {
        const int fd = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);  // the count closes the top's own
        if (fd >= 0) whole = std::make_unique<MapsReadAhead>(fd, std::move(read));
    } else {
        whole = read(folderFd);
    }
    if (whole) {
        maps = whole.get();
        mapsDevice = top.st_dev;
    }
    return whole;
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
    : fd_(folderFd), path_(folderPath), context_(context), extents_(Extents()) {
    struct stat folder {};
    if (fstat(folderFd, &folder) == 0) {
        result_.device = folder.st_dev;
        result_.inode = folder.st_ino;
        // btrfs shows each subvolume that a snapshot left out as an empty folder, all of them
        // with this one number and one device.
        result_.identified = folder.st_ino != BTRFS_EMPTY_SUBVOL_DIR_OBJECTID;
    }
    if (context.clusterSize == 0) context.clusterSize = platform::ClusterSizeOf(folderFd);
    // Where estimated payloads are bounded by the places of every file mapped, each file is mapped.
    if (context.baseline && !context.keepRunStarts) {
        auto found = context.baseline->byFolder.find(folderPath);
        if (found != context.baseline->byFolder.end()) baseline_ = &found->second;
    }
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
    const bool fromMaps = context.maps && clusterSize != 0 && result.device == context.mapsDevice;
    // Reused by every entry of every folder this thread reads, so that only a record's own copy
    // allocates, up to the size trimmed at the end.
    ExtentList& extents = extents_;
    const char* name = entry.name.data();  // NUL-terminated: it points into the listing
    if (entry.type == platform::EntryType::Folder) {
        if (!context.analyseFolders || oneBlockFolder) return;
    } else if (entry.type == platform::EntryType::File) {
        ++result.fileCount;
        if (fromMaps && ScanFromMaps(folderFd, entry, context, result, extents)) return;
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
        if (stated && isFile && baseline_ && KeptFromBaseline(attributes)) return;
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
    int statError = 0;
    if (kept && !stated) {
        stated = attributes.type != platform::EntryType::Other || platform::StatOpenedEntry(file.fd, attributes);
        if (!stated) statError = errno;
    }
    platform::CloseEntry(file);
    // A file mounted over (containers bind files such as resolv.conf) shows another disk's
    // extents.
    const bool otherMount = stated && platform::OnOtherMount(context.volumeMount, attributes.mount);
    // A file in one piece, mapped whole and exactly, is kept for a later walk's baseline; not where
    // the file system gives no ctime, which then could not tell a change.
    if (context.keepWhole && isFile && !fragmented && !kept && stated && !otherMount && counts_.exact &&
        attributes.type == platform::EntryType::File && attributes.changedNs != 0 && Settled(extents)) {
        result.whole.push_back({attributes.inode, attributes.size, attributes.changedNs});
    }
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

bool FolderEntryScan::KeptFromBaseline(const platform::EntryAttributes& attributes) {
    const WholeFile* saved = WholeBaseline::Find(*baseline_, attributes.inode);
    if (!saved || attributes.type != platform::EntryType::File ||
        platform::OnOtherMount(context_.volumeMount, attributes.mount) || saved->size != attributes.size ||
        saved->changedNs != attributes.changedNs || attributes.changedNs >= context_.baseline->settledBeforeNs) {
        return false;
    }
    ++result_.kept;
    if (context_.keepWhole) result_.whole.push_back(*saved);
    return true;
}

ExtentList& FolderEntryScan::Extents() {
    thread_local ExtentList extents;
    return extents;
}

FolderScanResult FolderEntryScan::Finish(int listingError) {
    // A file of many runs does not keep its room held for the rest of the thread's life.
    if (extents_.capacity() > 4096) ExtentList().swap(extents_);
    if (listingError != 0) result_.unreadable.push_back({path_, ReasonOfError(listingError), listingError});
    // By inode, as a later walk looks them up; a file linked twice in the folder once.
    std::vector<WholeFile>& whole = result_.whole;
    std::sort(whole.begin(), whole.end(), [](const WholeFile& a, const WholeFile& b) { return a.inode < b.inode; });
    whole.erase(std::unique(whole.begin(), whole.end(),
                            [](const WholeFile& a, const WholeFile& b) { return a.inode == b.inode; }),
                whole.end());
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
    return result;
}

void FolderNode::ApplyScan(FolderScanResult&& result, const StateChanged& changed) {
    const bool wasEmpty = files.empty();
    FreeFiles();
    files = std::move(result.files);
    wholeFiles = std::move(result.whole);
    for (auto& record : files) record->folder = this;
    fileCount = result.fileCount;
    scanned = true;
    // The rule cannot change while a walk runs: its listings were made under this one.
    scannedHidden = HiddenEntries();
    if (files.empty() != wasEmpty) UpdateFragState(this, changed);
}

}  // namespace tessaly
