// SPDX-License-Identifier: GPL-2.0-or-later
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

FolderScanResult FolderNode::CollectScan() const {
    FolderScanResult result;
    const VolumeInfo& volume = g_volumes.FindVolume(this);
    platform::DirectoryListing listing(path);
    if (!listing.ok()) return result;

    const uint32_t clusterSize = platform::ClusterSizeOf(listing.fd());
    bool tryNoAtime = true;
    ExtentCounts counts;
    ExtentList extents;  // reused by every entry, so contiguous entries allocate nothing
    platform::DirEntry entry;
    while (listing.Next(entry)) {
        if (entry.name.front() == '.') continue;
        const char* name = entry.name.data();  // NUL-terminated: it points into the dirent
        if (entry.type == platform::EntryType::Folder) {
            if (!volume.analyseFolders || listing.IsMountPoint(name)) continue;
        } else if (entry.type == platform::EntryType::File) {
            ++result.fileCount;
        } else {
            continue;  // links, FIFOs, sockets and devices are never opened
        }
        if (!QueryFileExtentsAt(listing.fd(), name, entry.type, clusterSize, tryNoAtime, counts, extents)) continue;

        platform::EntryAttributes attributes;
        if (!platform::StatEntryAt(listing.fd(), name, attributes)) continue;  // vanished meanwhile
        // A file mounted over (containers bind files such as resolv.conf) shows another disk's
        // extents. Only fragmented entries are stat'ed, so only they pay for finding out.
        if (listing.IsOnOtherMount(attributes)) continue;
        auto record = std::make_unique<FileRecord>();
        record->folder = const_cast<FolderNode*>(this);
        record->name.assign(entry.name);
        record->isFolder = entry.type == platform::EntryType::Folder;
        record->extents = extents;
        record->fragments = counts.fragments;
        record->totalClusters = counts.totalClusters;
        record->allocatedClusters = counts.allocatedClusters;
        record->sizeKb = attributes.size >> 10;
        record->fragPercent = FragmentationPercent(counts.fragments, counts.totalClusters);
        record->FormatCounts();
        FormatFileTime(attributes.modified, &record->modified, record->modifiedText);
        if (attributes.hasCreated) {
            FormatFileTime(attributes.created, nullptr, record->createdText);
        } else {
            record->createdText = "Not recorded";
        }
        FormatFileTime(attributes.accessed, nullptr, record->accessedText);
        FormatThousands(record->sizeKb, record->sizeText) += " KB";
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
