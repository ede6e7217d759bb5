// SPDX-License-Identifier: GPL-2.0-or-later
#include "history/scan_tree.h"

#include <algorithm>
#include <map>

namespace tessaly::history {
namespace {

// A folder of the tree being built: its subfolders by name (in byte order, as a listing sorted
// by name) and its records in the order saved.
struct Pending {
    std::map<std::string, Pending> subfolders;
    FileList files;
};

// A saved path below folder as its parts: "a/b/c" -> a, b, c; false for one that is not below it,
// or has an empty, "." or ".." part (nothing a listing gives).
bool Parts(const std::string& folder, const std::string& path, std::vector<std::string>& parts) {
    if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    std::string_view rest(path);
    rest.remove_prefix(folder.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    parts.clear();
    while (true) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        parts.emplace_back(part);
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

void Build(FolderNode& node, Pending& pending) {
    std::vector<std::string> names;
    for (const auto& [name, sub] : pending.subfolders) names.push_back(name);
    FolderList gone;
    std::vector<FolderNode*> made = node.MergeSubfolders(std::move(names), gone);
    auto sub = pending.subfolders.begin();
    for (FolderNode* child : made) Build(*child, (sub++)->second);
    for (auto& record : pending.files) record->folder = &node;
    FolderScanResult result;
    result.fileCount = static_cast<int>(pending.files.size());
    result.files = std::move(pending.files);
    node.ApplyScan(std::move(result));
}

}  // namespace

ScanTree BuildScanTree(const ScanHeader& scan, std::vector<SavedEntry>&& entries, std::string displayName) {
    ScanTree tree;
    std::string folder = scan.folder;
    if (folder.empty() || folder.back() != '/') folder += '/';
    tree.root = std::make_unique<FolderNode>(std::move(displayName), folder, nullptr);
    tree.root->MarkSaved();

    Pending top;
    std::vector<std::string> parts;
    for (SavedEntry& entry : entries) {
        bool isFolder = (entry.flags & entry_flags::kFolder) != 0;
        if (!Parts(folder, entry.path, parts)) {
            ++tree.skipped;
            continue;
        }
        Pending* at = &top;
        for (size_t i = 0; i + 1 < parts.size(); ++i) at = &at->subfolders[parts[i]];
        // A folder's own record belongs to its parent, as the walk lists it; the folder is there too.
        if (isFolder) at->subfolders.try_emplace(parts.back());
        auto record = std::make_unique<FileRecord>();
        record->name = parts.back();
        record->size = entry.size;
        record->sizeKb = entry.size >> 10;
        record->fragments = entry.fragments;
        record->totalClusters = entry.clusters;
        record->allocatedClusters = entry.allocated;
        record->fragPercent = FragmentationPercent(entry.fragments, entry.clusters);
        record->modified = FileTime(std::chrono::microseconds(entry.modifiedUs));
        record->changed = FileTime(std::chrono::microseconds(entry.changedUs));
        record->inode = entry.inode;
        record->isFolder = isFolder;
        record->hasSharedExtents = (entry.flags & entry_flags::kShared) != 0;
        record->exactCounts = (entry.flags & entry_flags::kEstimated) == 0;
        record->extents = std::move(entry.runs);
        at->files.push_back(std::move(record));
    }
    Build(*tree.root, top);
    return tree;
}

}  // namespace tessaly::history
