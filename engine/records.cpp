// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/records.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <unordered_map>

#include "engine/analysis.h"
#include "engine/fragstate.h"
#include "engine/volumes.h"
#include "platform/entry.h"

namespace tessaly {

// Keeps the tree of folders and their records in step with the disk. A folder is opened from its
// root down, its subfolders' names are listed and checked with a stat each, and the names are
// merged into the nodes already there, so that known subtrees survive. Records can also be
// inserted or dropped after a scan, and the folder's state is updated when that fills an empty
// list or empties a filled one. A node owns its subfolders and records, while the pointers back up
// to it are bare, so it has to outlive them.
FolderNode::FolderNode(std::string displayName, std::string path, FolderNode* parent)
    : path(std::move(path)), displayName(std::move(displayName)), parent(parent) {}

FolderNode::~FolderNode() { Release(); }

// The node stays valid but empty, so the destructor can run this again after an explicit call. Its
// state, file count and scanned flags keep their values.
void FolderNode::Release() {
    // Each subfolder's subtree goes before the subfolder, and a node's records after all of them.
    for (auto& child : subfolders) child.reset();
    subfolders.clear();
    FreeFiles();
}

void FolderNode::FreeFiles() {
    for (auto& record : files) record.reset();
    files.clear();
    wholeFiles = {};
}

// A binary search, so files must be sorted by inode. Among inodes 5, 9 and 12, a search for 10
// stops at 12, which does not match, and gives null. The pointer leads into files and holds until
// that vector changes.
const WholeFile* WholeBaseline::Find(const std::vector<WholeFile>& files, uint64_t inode) {
    auto found = std::lower_bound(files.begin(), files.end(), inode,
                                  [](const WholeFile& file, uint64_t key) { return file.inode < key; });
    return found != files.end() && found->inode == inode ? &*found : nullptr;
}

// An empty result is not remembered: a folder without subfolders is listed again at each call.
const FolderList& FolderNode::GetSubfolders() {
    if (!subfolders.empty()) return subfolders;
    std::vector<std::string> names;
    if (ListSubfolderNames(names)) {
        FolderList gone;
        MergeSubfolders(std::move(names), gone);
    }
    return subfolders;
}

std::optional<UnreadableReason> NotToWalk(int folderFd, const char* name, platform::MountId volume,
                                          platform::FolderAttributes& attributes, int& error) {
    error = 0;
    if (!platform::StatFolderAt(folderFd, name, attributes)) {
        error = errno;
        // Other errors return no reason but leave error set, so a caller has to look at both.
        if (IsNotThere(error)) return ReasonOfError(error);
        return std::nullopt;
    }
    if (!attributes.isFolder) return UnreadableReason::Replaced;
    if (platform::OnOtherMount(volume, attributes.mount)) return UnreadableReason::OtherMount;
    return std::nullopt;
}

// On false both callers keep the subfolders they have; true with no names would make the merge
// detach them all.
bool FolderNode::ListSubfolderNames(std::vector<std::string>& names) const {
    if (IsSaved()) return false;
    ScanContext context;
    const int fd = OpenFolder(context);
    if (fd < 0) return false;
    platform::EntryReader reader(fd);
    platform::DirEntry entry;
    while (reader.Next(entry)) {
        if (entry.type != platform::EntryType::Folder || !IsListedName(entry.name)) continue;
        // What cannot be stat'ed is not shown (the name is NUL-terminated: it points into the listing).
        platform::FolderAttributes attributes;
        int error = 0;
        // OpenFolder has set volumeMount, which the entry's mount is checked against.
        if (NotToWalk(fd, entry.name.data(), context.volumeMount, attributes, error) || error != 0) continue;
        names.emplace_back(entry.name);
    }
    close(fd);
    return true;
}

int FolderNode::OpenFolder(ScanContext& context) const {
    // Runs from this folder up to the root, then is read backwards: for b in a under the root, the
    // root is opened by its path, a below it and b below a.
    std::vector<const FolderNode*> chain;
    for (const FolderNode* node = this; node; node = node->parent) chain.push_back(node);
    bool tryNoAtime = true;
    // The folders above this one are only passed through, as a path would pass them.
    int fd = platform::OpenFolderPath(chain.back()->path, tryNoAtime, chain.size() > 1);
    if (fd < 0) return -1;
    context.volumeMount = platform::MountOf(fd);
    for (auto node = chain.rbegin() + 1; node != chain.rend(); ++node) {
        // True for all but the last folder, the one the caller wants to read.
        const bool passOnly = node + 1 != chain.rend();
        if (context.beforeOpenFolder) context.beforeOpenFolder(fd, (*node)->displayName.c_str());
        const int next = platform::OpenFolderAt(fd, (*node)->displayName.c_str(), tryNoAtime, passOnly);
        // close may overwrite errno, which the caller needs from a failed open. The parent is
        // closed before the check, so no descriptor leaks on failure.
        const int error = errno;
        close(fd);
        errno = error;
        if (next < 0) return -1;
        fd = next;
    }
    return fd;
}

std::vector<FolderNode*> FolderNode::MergeSubfolders(std::vector<std::string>&& names, FolderList& gone) {
    std::vector<FolderNode*> created;
    // Unchanged lists are the rule: the same names in the same order keep the same list.
    bool same = names.size() == subfolders.size();
    for (size_t i = 0; same && i < names.size(); ++i) same = subfolders[i]->displayName == names[i];
    if (same) return created;

    // Keys and values point into the nodes' names and into the slots of subfolders, so that vector
    // must not be touched until the names are all matched.
    std::unordered_map<std::string_view, std::unique_ptr<FolderNode>*> old;
    old.reserve(subfolders.size());
    for (auto& child : subfolders) old.emplace(child->displayName, &child);
    FolderList merged;
    merged.reserve(names.size());
    for (std::string& name : names) {
        auto found = old.find(name);
        // A slot already moved from is null: a name that comes twice gets the old node once, then
        // a new one.
        if (found != old.end() && *found->second) {
            merged.push_back(std::move(*found->second));
            continue;
        }
        // Built before name is moved into the node: "/data/" and "a" give "/data/a/".
        std::string childPath;
        childPath.reserve(path.size() + name.size() + 1);
        childPath.append(path).append(name) += '/';
        merged.push_back(std::make_unique<FolderNode>(std::move(name), std::move(childPath), this));
        created.push_back(merged.back().get());
    }
    // The slots still filled are the folders no longer named. Their parent pointers still lead
    // here.
    for (auto& child : subfolders) {
        if (child) gone.push_back(std::move(child));
    }
    subfolders = std::move(merged);
    return created;
}

std::vector<FolderNode*> FolderNode::RefreshSubfolders(FolderList& gone) {
    std::vector<std::string> names;
    if (!ListSubfolderNames(names)) return {};
    return MergeSubfolders(std::move(names), gone);
}

// Neither parent nor path is rewritten, so the nodes must have been this folder's own children.
void FolderNode::AdoptSubfolders(FolderList&& nodes) {
    for (auto& node : nodes) subfolders.push_back(std::move(node));
    nodes.clear();
}

void FolderNode::InsertRecords(std::vector<EstimatedWhole>&& records, const StateChanged& changed) {
    if (records.empty()) return;
    const bool wasEmpty = files.empty();
    FileList merged;
    merged.reserve(files.size() + records.size());
    size_t next = 0;
    // A position counts the old records only: A, B, C with X at 1 and Y at 3 become A, X, B, C, Y.
    // Equal positions keep the order given.
    for (EstimatedWhole& record : records) {
        while (next < files.size() && next < record.position) merged.push_back(std::move(files[next++]));
        record.record->folder = this;
        merged.push_back(std::move(record.record));
    }
    while (next < files.size()) merged.push_back(std::move(files[next++]));
    files = std::move(merged);
    records.clear();
    if (wasEmpty) UpdateFragState(this, changed);
}

void FolderNode::DropUnlistedRecords(bool all, const StateChanged& changed) {
    const bool wasEmpty = files.empty();
    const size_t dropped =
        std::erase_if(files, [all](const auto& record) { return all || !IsListedName(record->name); });
    // With nothing dropped, scannedHidden must stay: a scan that covered hidden names may have
    // found none to record.
    if (dropped == 0) return;
    // What is left lacks those names, should they be listed again.
    scannedHidden = false;
    if (files.empty() != wasEmpty) UpdateFragState(this, changed);
}

const FolderNode& FolderNode::GetRoot() const {
    const FolderNode* node = this;
    while (node->parent) node = node->parent;
    return *node;
}

uint64_t FragmentationPercent(uint64_t fragments, uint64_t totalClusters) {
    // An entry without clusters would divide by zero; it counts as the least fragmented.
    uint64_t percent = totalClusters == 0 ? 0 : fragments * 100 / totalClusters;
    // 3 fragments in 8 clusters give 300 / 8 = 37; 1 in 500 gives 0, raised to 1.
    return percent < 1 ? 1 : percent;
}

void FileRecord::SetCounts(const ExtentCounts& counts) {
    fragments = counts.fragments;
    totalClusters = counts.totalClusters;
    allocatedClusters = counts.allocatedClusters;
    hasSharedExtents = counts.shared;
    exactCounts = counts.exact;
    // Derived from the counts just set; changing those fields elsewhere would leave it stale.
    fragPercent = FragmentationPercent(counts.fragments, counts.totalClusters);
}

void FileRecord::Describe(const ExtentCounts& counts, const platform::EntryAttributes& attributes) {
    size = attributes.size;
    // Whole KiB, rounded down: 5,000 bytes give 4, and 1,023 give 0.
    sizeKb = attributes.size >> 10;
    SetCounts(counts);
    modified = attributes.modified;
    created = attributes.created;
    accessed = attributes.accessed;
    // Nanoseconds below a microsecond are lost, so this time cannot stand in for
    // WholeFile::changedNs in an exact comparison.
    changed = FileTime(std::chrono::microseconds(attributes.changedNs / 1000));
    inode = attributes.inode;
    hasCreated = attributes.hasCreated;
}

std::string FileRecord::FullPath() const {
    std::string path;
    AppendFullPath(path);
    return path;
}

// The folder's path already ends in "/", so no separator is added; a record without a folder gives
// its bare name.
void FileRecord::AppendFullPath(std::string& out) const {
    if (folder) out += folder->GetPath();
    out += name;
}

}  // namespace tessaly
