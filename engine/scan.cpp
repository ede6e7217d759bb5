// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>

#include "engine/analysis.h"
#include "engine/fragstate.h"
#include "engine/records.h"
#include "engine/text.h"
#include "engine/volumes.h"

namespace tessaly {

void FileRecord::FormatCounts() {
    fragPercentText = std::to_string(fragPercent) + " %";
    fragmentsText = std::to_string(fragments);
}

const FileList& FolderNode::ScanFiles(bool rescan) {
    if (!rescan) return files;
    ApplyScan(CollectScan());
    return files;
}

void FolderNode::Unreadable(FolderScanResult& result, std::string_view name, int error) const {
    std::string entryPath = path;
    entryPath += name;
    result.unreadable.push_back({std::move(entryPath), ReasonOfError(error), error});
}

FolderScanResult FolderNode::CollectScan() const {
    FolderScanResult result;
    const VolumeInfo& volume = g_volumes.FindVolume(this);
    platform::DirectoryListing listing(path);
    if (!listing.ok()) {
        result.unreadable.push_back({path, ReasonOfError(listing.error()), listing.error()});
        return result;
    }

    const uint32_t clusterSize = platform::ClusterSizeOf(listing.fd());
    bool tryNoAtime = true;
    ExtentCounts counts;
    ExtentList extents;  // reused by every entry, so contiguous entries allocate nothing
    platform::DirEntry entry;
    while (listing.Next(entry)) {
        if (!IsListedName(entry.name)) continue;
        const char* name = entry.name.data();  // NUL-terminated: it points into the dirent
        if (entry.type == platform::EntryType::Folder) {
            if (!volume.analyseFolders || listing.IsMountPoint(name)) continue;
        } else if (entry.type == platform::EntryType::File) {
            ++result.fileCount;
        } else {
            continue;  // links, FIFOs, sockets and devices are never opened
        }
        platform::FileHandle file = platform::OpenEntryAt(listing.fd(), name, entry.type, clusterSize, tryNoAtime);
        if (!file.valid()) {
            // A folder that cannot be opened says so when its own turn comes.
            if (entry.type == platform::EntryType::File) Unreadable(result, entry.name, errno);
            continue;
        }
        const bool fragmented = QueryOpenedExtents(file, counts, extents);
        platform::CloseEntry(file);
        if (!fragmented) continue;

        platform::EntryAttributes attributes;
        if (!platform::StatEntryAt(listing.fd(), name, attributes)) {
            Unreadable(result, entry.name, errno);
            continue;
        }
        // A file mounted over (containers bind files such as resolv.conf) shows another disk's
        // extents. Only fragmented entries are stat'ed, so only they pay for finding out.
        if (listing.IsOnOtherMount(attributes)) {
            result.unreadable.push_back({path + std::string(entry.name), UnreadableReason::OtherMount, 0});
            continue;
        }
        auto record = std::make_unique<FileRecord>();
        record->folder = const_cast<FolderNode*>(this);
        record->name.assign(entry.name);
        record->isFolder = entry.type == platform::EntryType::Folder;
        record->extents = extents;
        record->Describe(counts, attributes);
        result.files.push_back(std::move(record));
    }
    return result;
}

void FolderNode::ApplyScan(FolderScanResult&& result) {
    const bool wasEmpty = files.empty();
    FreeFiles();
    files = std::move(result.files);
    fileCount = result.fileCount;
    if (files.empty() != wasEmpty) UpdateFragState(this);
}

}  // namespace tessaly
