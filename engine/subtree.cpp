// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/subtree.h"

#include "engine/analysis.h"

namespace tessaly {

namespace {
// An explicit stack: trees can be deeper than the call stack is comfortable with.
template <typename Visit>
void ForEachFolder(const FolderNode& top, Visit visit) {
    // Holds folders found but not yet visited. The walk runs until it is empty, so each folder
    // reached is visited once, before any of its subfolders.
    std::vector<const FolderNode*> pending{&top};
    while (!pending.empty()) {
        const FolderNode* folder = pending.back();
        pending.pop_back();
        visit(*folder);
        const FolderList& children = folder->GetSubfoldersAsListed();
        // Pushed last to first because the stack hands back the newest entry: for children A, B
        // the push order is B, A, so A and all below it come out before B.
        for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back(child->get());
    }
}
}  // namespace

SubtreeRecords CollectSubtreeRecords(const FolderNode& folder) {
    SubtreeRecords result;
    ForEachFolder(folder, [&result](const FolderNode& node) {
        result.fileCount += node.GetFileCount();
        const FileList& files = node.GetFiles();
        for (auto record = files.rbegin(); record != files.rend(); ++record) result.records.push_back(record->get());
    });
    return result;
}

void AppendSubtreeRecords(const FolderNode& folder, std::vector<const FileRecord*>& out) {
    ForEachFolder(folder, [&out](const FolderNode& node) {
        const FileList& files = node.GetFiles();
        for (auto record = files.rbegin(); record != files.rend(); ++record) out.push_back(record->get());
    });
}

bool LacksHiddenEntries(const FolderNode& folder) {
    // While hidden entries are not listed nothing can be lacking, so the walk is skipped.
    if (!HiddenEntries()) return false;
    bool lacks = false;
    // The walk has no early exit; |= keeps a hit from being cleared by a later folder. A folder
    // that was never scanned does not count as lacking.
    ForEachFolder(folder,
                  [&lacks](const FolderNode& node) { lacks |= node.WasScanned() && !node.ScannedHiddenEntries(); });
    return lacks;
}

void DropUnlistedRecords(FolderNode& top, const StateChanged& changed) {
    // An explicit stack, as above; a folder not listed now takes its whole subtree out of sight.
    std::vector<std::pair<FolderNode*, bool>> pending{{&top, false}};
    while (!pending.empty()) {
        // A copy, not a reference: pop_back would leave a reference dangling.
        auto [folder, unlisted] = pending.back();
        pending.pop_back();
        folder->DropUnlistedRecords(unlisted, changed);
        for (const auto& child : folder->GetSubfoldersAsListed()) {
            // Once true, the flag stays true all the way down, so a folder with a listed name
            // still loses its records below an unlisted one. The name of top itself is not tested.
            pending.emplace_back(child.get(), unlisted || !IsListedName(child->GetDisplayName()));
        }
    }
}

// Cuts the path of top off the front of the record's folder path: "/data/a/b/" under "/data/"
// gives "a/b/". A folder that does not lie below top keeps its full path, and a record without a
// folder gives an empty string.
std::string RelativeFolder(const FileRecord& record, const FolderNode& top) {
    if (!record.folder) return {};
    const std::string& path = record.folder->GetPath();
    const std::string& base = top.GetPath();
    if (path.size() >= base.size() && path.compare(0, base.size(), base) == 0) return path.substr(base.size());
    return path;
}

}  // namespace tessaly
