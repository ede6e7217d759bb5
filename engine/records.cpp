// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/records.h"

#include "engine/analysis.h"
#include "engine/text.h"
#include "engine/volumes.h"
#include "platform/entry.h"

namespace tessaly {

FolderNode::FolderNode(std::string displayName, std::string path, FolderNode* parent)
    : path(std::move(path)), displayName(std::move(displayName)), parent(parent) {}

FolderNode::~FolderNode() { Release(); }

void FolderNode::Release() {
    // Each subfolder's subtree goes before the subfolder, and a node's records after all of them.
    for (auto& child : subfolders) child.reset();
    subfolders.clear();
    FreeFiles();
}

void FolderNode::FreeFiles() {
    for (auto& record : files) record.reset();
    files.clear();
}

const FolderList& FolderNode::GetSubfolders() {
    if (!subfolders.empty()) return subfolders;
    // A folder without subfolders is asked again every time; where the link count tells, that
    // costs a stat instead of reading the whole folder.
    if (g_volumes.FindVolume(this).linksCountSubfolders && platform::FolderLinkCount(path) == 2) return subfolders;
    platform::DirectoryListing listing(path);
    platform::DirEntry entry;
    while (listing.Next(entry)) {
        if (entry.type != platform::EntryType::Folder || !IsListedName(entry.name)) continue;
        std::string name(entry.name);
        // Another mount is another volume, or no disk at all (/proc, /sys).
        if (listing.IsMountPoint(name.c_str())) continue;
        std::string childPath = path + name + '/';
        subfolders.push_back(std::make_unique<FolderNode>(std::move(name), std::move(childPath), this));
    }
    return subfolders;
}

const FolderNode& FolderNode::GetRoot() const {
    const FolderNode* node = this;
    while (node->parent) node = node->parent;
    return *node;
}

void FileRecord::Describe(const ExtentCounts& counts, const platform::EntryAttributes& attributes) {
    fragments = counts.fragments;
    totalClusters = counts.totalClusters;
    allocatedClusters = counts.allocatedClusters;
    hasSharedExtents = counts.shared;
    exactCounts = counts.exact;
    size = attributes.size;
    sizeKb = attributes.size >> 10;
    fragPercent = FragmentationPercent(counts.fragments, counts.totalClusters);
    FormatCounts();
    FormatFileTime(attributes.modified, &modified, modifiedText);
    if (attributes.hasCreated) {
        FormatFileTime(attributes.created, nullptr, createdText);
    } else {
        createdText = "Not recorded";
    }
    FormatFileTime(attributes.accessed, nullptr, accessedText);
    FormatThousands(sizeKb, sizeText) += " KB";
}

std::string FileRecord::FullPath() const { return folder ? folder->GetPath() + name : name; }

}  // namespace tessaly
