// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/btrfs_tree.h"

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fiemap.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/btrfs_search.h"
#include "platform/fiemap.h"

namespace tessaly::platform {

namespace {

using btrfs::Key;
using btrfs::Load;
using btrfs::SearchBuffer;
using btrfs::SearchTree;

// A simple quota's owner, first among a data extent's inline references (newer than the 6.1
// headers).
constexpr uint8_t kExtentOwnerRefKey = 172;
// One search answer: about 16 leaves' worth of items per call.
constexpr size_t kWholeReadBytes = 256 * 1024;
constexpr size_t kLookupBytes = 4096;

enum class Sharing { No, Yes, Unknown };

// Whether FIEMAP calls the item's extent shared: referenced from another file, from another place
// in the same file, or from another subvolume (measured: the parts of an extent that one file
// still uses after an overwrite in its middle are not shared). A leaf a snapshot may still share,
// or references the extent item does not list, cannot be told here.
Sharing SharingOf(int fd, const BtrfsFileExtent& item, SearchBuffer& buffer) {
    if (item.oldLeaf) return Sharing::Unknown;
    Sharing answer = Sharing::Unknown;
    const Key key{item.diskBytenr, BTRFS_EXTENT_ITEM_KEY, item.diskBytes};
    const int error =
        SearchTree(fd, BTRFS_EXTENT_TREE_OBJECTID, key, key, buffer, 1,
                   [&](const btrfs_ioctl_search_header& header, const unsigned char* data) {
                       if (header.len < sizeof(btrfs_extent_item)) return false;
                       const uint64_t refs = Load<btrfs_extent_item>(data).refs;
                       if (refs <= 1) {
                           answer = Sharing::No;
                           return false;
                       }
                       uint64_t listed = 0;
                       unsigned entries = 0;
                       for (size_t at = sizeof(btrfs_extent_item); at < header.len;) {
                           const uint8_t type = data[at++];
                           if (type == BTRFS_EXTENT_DATA_REF_KEY && at + sizeof(btrfs_extent_data_ref) <= header.len) {
                               listed += Load<btrfs_extent_data_ref>(data + at).count;
                               ++entries;
                               at += sizeof(btrfs_extent_data_ref);
                           } else if (type == kExtentOwnerRefKey && at + sizeof(uint64_t) <= header.len) {
                               at += sizeof(uint64_t);
                           } else {
                               return false;  // a reference through a parent leaf, or one not known here
                           }
                       }
                       if (entries >= 2 || (entries == 1 && listed < refs)) {
                           answer = Sharing::Yes;
                       } else if (entries == 1) {
                           answer = Sharing::No;  // one file at one place, however many items
                       }
                       return false;
                   });
    return error == 0 ? answer : Sharing::Unknown;
}

}  // namespace

int ReadBtrfsSubvolumeInfo(int fd, BtrfsSubvolumeInfo& info) {
    info = {};
    btrfs_ioctl_ino_lookup_args lookup{};
    lookup.treeid = 0;
    lookup.objectid = BTRFS_FIRST_FREE_OBJECTID;
    if (ioctl(fd, BTRFS_IOC_INO_LOOKUP, &lookup) != 0) return errno;
    info.id = lookup.treeid;
    SearchBuffer buffer(kLookupBytes);
    bool found = false;
    const int error = SearchTree(
        fd, BTRFS_ROOT_TREE_OBJECTID, {info.id, BTRFS_ROOT_ITEM_KEY, 0}, {info.id, BTRFS_ROOT_ITEM_KEY, UINT64_MAX},
        buffer, 1, [&](const btrfs_ioctl_search_header& header, const unsigned char* data) {
            constexpr size_t kNeeded = offsetof(btrfs_root_item, last_snapshot) + sizeof(uint64_t);
            if (header.type != BTRFS_ROOT_ITEM_KEY || header.len < kNeeded) return false;
            info.treeBytes = Load<uint64_t>(data + offsetof(btrfs_root_item, bytes_used));
            info.lastSnapshot = Load<uint64_t>(data + offsetof(btrfs_root_item, last_snapshot));
            found = true;
            return false;
        });
    if (error != 0) return error;
    return found ? 0 : ENOENT;
}

namespace {

// The extent items of the inodes from first to last, appended to items; holes are left out.
int ReadItems(int fd, uint64_t first, uint64_t last, uint64_t lastSnapshot, std::vector<BtrfsFileExtent>& items) {
    SearchBuffer buffer(kWholeReadBytes);
    bool tooLong = false;  // no extent is this long: not an item this reading knows
    // Every item of every inode lies between the first file's extent items and the last's: the
    // search hands them all, and the others are passed over.
    const int error =
        SearchTree(fd, 0, {first, BTRFS_EXTENT_DATA_KEY, 0}, {last, BTRFS_EXTENT_DATA_KEY, UINT64_MAX}, buffer,
                   UINT32_MAX, [&](const btrfs_ioctl_search_header& header, const unsigned char* data) {
                       constexpr size_t kInlineHeader = offsetof(btrfs_file_extent_item, disk_bytenr);
                       if (header.type != BTRFS_EXTENT_DATA_KEY || header.len < kInlineHeader) return true;
                       BtrfsFileExtent item;
                       item.inode = header.objectid;
                       item.logical = header.offset;
                       item.type = data[offsetof(btrfs_file_extent_item, type)];
                       item.compression = data[offsetof(btrfs_file_extent_item, compression)];
                       item.oldLeaf = lastSnapshot != 0 && header.transid <= lastSnapshot;
                       if (item.type == BTRFS_FILE_EXTENT_INLINE) {
                           const auto ramBytes = Load<uint64_t>(data + offsetof(btrfs_file_extent_item, ram_bytes));
                           tooLong = ramBytes > UINT32_MAX;
                           item.length = static_cast<uint32_t>(ramBytes);
                       } else if (header.len >= sizeof(btrfs_file_extent_item)) {
                           const auto extent = Load<btrfs_file_extent_item>(data);
                           if (extent.disk_bytenr == 0) return true;  // a hole: no record
                           tooLong = extent.num_bytes > UINT32_MAX || extent.disk_num_bytes > UINT32_MAX ||
                                     extent.offset > UINT32_MAX;
                           item.length = static_cast<uint32_t>(extent.num_bytes);
                           item.diskBytenr = extent.disk_bytenr;
                           item.diskBytes = static_cast<uint32_t>(extent.disk_num_bytes);
                           item.extentOffset = static_cast<uint32_t>(extent.offset);
                       } else {
                           return true;  // cut short: not an item this reading knows
                       }
                       items.push_back(item);
                       return !tooLong;
                   });
    return error == 0 && tooLong ? EOVERFLOW : error;
}

// The highest inode number of the subvolume that has an item, by halving: one search of one
// item each.
uint64_t HighestInode(int fd) {
    SearchBuffer buffer(kLookupBytes);
    auto anyFrom = [&](uint64_t inode) {
        bool found = false;
        SearchTree(fd, 0, {inode, 0, 0}, {BTRFS_LAST_FREE_OBJECTID, UINT8_MAX, UINT64_MAX}, buffer, 1,
                   [&](const btrfs_ioctl_search_header&, const unsigned char*) {
                       found = true;
                       return false;
                   });
        return found;
    };
    uint64_t low = BTRFS_FIRST_FREE_OBJECTID, high = BTRFS_LAST_FREE_OBJECTID;
    if (!anyFrom(low)) return low;
    while (low < high) {
        const uint64_t middle = low + (high - low + 1) / 2;
        if (anyFrom(middle)) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

}  // namespace

int BtrfsSubvolumeExtents::Read(int folderFd, unsigned threads) {
    items_.clear();
    onePiece_.clear();
    if (const int error = ReadBtrfsSubvolumeInfo(folderFd, info_); error != 0) return error;
    btrfs_ioctl_fs_info_args fs{};
    if (ioctl(folderFd, BTRFS_IOC_FS_INFO, &fs) == 0 && fs.sectorsize != 0) sectorSize_ = fs.sectorsize;
    // One search at a time walks the tree on one core: with threads, each reads a share of the
    // inode numbers, which are given out in turn and so spread the items about evenly.
    constexpr uint64_t kLeastPerThread = 4096;
    const uint64_t first = BTRFS_FIRST_FREE_OBJECTID;
    const uint64_t last = threads > 1 ? HighestInode(folderFd) : BTRFS_LAST_FREE_OBJECTID;
    const uint64_t parts = threads > 1 ? std::clamp<uint64_t>((last - first) / kLeastPerThread, 1, threads) : 1;
    std::vector<std::vector<BtrfsFileExtent>> shares(parts);
    std::vector<int> errors(parts, 0);
    const uint64_t step = (last - first) / parts + 1;
    auto readShare = [&](uint64_t i) {
        const uint64_t from = first + i * step;
        const uint64_t to = i + 1 == parts ? last : from + step - 1;
        errors[i] = ReadItems(folderFd, from, to, info_.lastSnapshot, i == 0 ? items_ : shares[i]);
    };
    std::vector<std::thread> helpers;
    for (uint64_t i = 1; i < parts; ++i) helpers.emplace_back(readShare, i);
    readShare(0);
    for (std::thread& helper : helpers) helper.join();
    for (uint64_t i = 0; i < parts; ++i) {
        if (errors[i] != 0) {
            items_.clear();
            return errors[i];
        }
        if (i > 0) items_.insert(items_.end(), shares[i].begin(), shares[i].end());
    }
    // The top subvolume, with no other in the root tree: every reference to its extents is one
    // of its own items.
    bool others = false;
    SearchBuffer probe(kLookupBytes);
    alone_ = info_.id == BTRFS_FS_TREE_OBJECTID && info_.lastSnapshot == 0 &&
             SearchTree(folderFd, BTRFS_ROOT_TREE_OBJECTID, {BTRFS_FIRST_FREE_OBJECTID, 0, 0},
                        {BTRFS_LAST_FREE_OBJECTID, UINT8_MAX, UINT64_MAX}, probe, 1,
                        [&](const btrfs_ioctl_search_header&, const unsigned char*) {
                            others = true;
                            return false;
                        }) == 0 &&
             !others;
    if (alone_) FindSharedHere();
    SetAsideOnePiece(items_, onePiece_);
    return 0;
}

void BtrfsSubvolumeExtents::FindSharedHere() {
    // An extent is shared where two items refer to it from different files, or from different
    // places of one file (the extent tree's references: root, inode, and file offset less the
    // offset into the extent).
    std::vector<uint32_t> references;  // the items with an extent on disk, by its place
    references.reserve(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].type != BTRFS_FILE_EXTENT_INLINE) references.push_back(static_cast<uint32_t>(i));
    }
    std::sort(references.begin(), references.end(),
              [this](uint32_t a, uint32_t b) { return items_[a].diskBytenr < items_[b].diskBytenr; });
    auto base = [](const BtrfsFileExtent& item) { return item.logical - item.extentOffset; };
    for (size_t first = 0; first < references.size();) {
        const BtrfsFileExtent& one = items_[references[first]];
        size_t end = first + 1;
        bool shared = false;
        for (; end < references.size() && items_[references[end]].diskBytenr == one.diskBytenr; ++end) {
            const BtrfsFileExtent& other = items_[references[end]];
            shared = shared || other.inode != one.inode || base(other) != base(one);
        }
        if (shared) {
            for (size_t i = first; i < end; ++i) items_[references[i]].sharedHere = true;
        }
        first = end;
    }
}

InodeAnswer BtrfsSubvolumeExtents::ReadRuns(uint64_t inode, uint32_t clusterSize, bool withSharing, int fd,
                                            RunSink& sink) const {
    std::span<const BtrfsFileExtent> held;
    if (const InodeAnswer answer = HeldItems(items_, onePiece_, inode, held); answer != InodeAnswer::Runs) {
        return answer;
    }
    thread_local std::vector<fiemap_extent> records;
    records.clear();
    std::optional<SearchBuffer> lookups;
    for (const BtrfsFileExtent& item : held) {
        fiemap_extent e{};
        e.fe_logical = item.logical;
        if (item.type == BTRFS_FILE_EXTENT_INLINE) {
            // As FIEMAP gives it: no place, its length up to the end of its sector.
            const uint64_t end = (item.logical + item.length + sectorSize_ - 1) / sectorSize_ * sectorSize_;
            e.fe_length = end - item.logical;
            e.fe_flags = FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED;
            if (item.compression != 0) e.fe_flags |= FIEMAP_EXTENT_ENCODED;
        } else {
            if (item.length == 0) continue;
            e.fe_length = item.length;
            // A compressed extent is placed where its payload begins, whatever part the file uses.
            e.fe_physical = item.compression != 0 ? item.diskBytenr : item.diskBytenr + item.extentOffset;
            if (item.compression != 0) {
                e.fe_flags |= FIEMAP_EXTENT_ENCODED;
                e.fe_reserved64[0] = item.diskBytes;  // the payload's length, for the translation
            }
            if (item.type == BTRFS_FILE_EXTENT_PREALLOC) e.fe_flags |= FIEMAP_EXTENT_UNWRITTEN;
            if (withSharing && alone_) {
                if (item.sharedHere) e.fe_flags |= FIEMAP_EXTENT_SHARED;
            } else if (withSharing) {
                if (!lookups) lookups.emplace(kLookupBytes);
                const Sharing sharing = SharingOf(fd, item, *lookups);
                if (sharing == Sharing::Unknown) return InodeAnswer::AskFile;
                if (sharing == Sharing::Yes) e.fe_flags |= FIEMAP_EXTENT_SHARED;
            }
        }
        // btrfs joins items that go on from each other in the file and on disk with the same
        // flags into one record, compressed ones included.
        if (!records.empty()) {
            fiemap_extent& last = records.back();
            if (last.fe_logical + last.fe_length == e.fe_logical &&
                last.fe_physical + last.fe_length == e.fe_physical && last.fe_flags == e.fe_flags) {
                last.fe_length += e.fe_length;
                continue;
            }
        }
        records.push_back(e);
    }
    if (records.empty()) return InodeAnswer::Runs;  // holes only: no run, as FIEMAP gives none
    records.back().fe_flags |= FIEMAP_EXTENT_LAST;
    static const PayloadLength kPayload = [](const fiemap_extent& e, uint64_t& diskBytes) {
        diskBytes = e.fe_reserved64[0];
        return diskBytes != 0;
    };
    RecordRuns(records, clusterSize, sink, kPayload);
    return InodeAnswer::Runs;
}

namespace {

struct BlockGroup {
    uint64_t start, length, type;
};

// The chunk tree's chunks, one for each block group, in the order of their logical addresses.
int ReadBlockGroups(int fd, std::vector<BlockGroup>& groups) {
    SearchBuffer buffer(kLookupBytes * 4);
    return SearchTree(fd, BTRFS_CHUNK_TREE_OBJECTID, {BTRFS_FIRST_CHUNK_TREE_OBJECTID, BTRFS_CHUNK_ITEM_KEY, 0},
                      {BTRFS_FIRST_CHUNK_TREE_OBJECTID, BTRFS_CHUNK_ITEM_KEY, UINT64_MAX}, buffer, UINT32_MAX,
                      [&](const btrfs_ioctl_search_header& header, const unsigned char* data) {
                          constexpr size_t kNeeded = offsetof(btrfs_chunk, type) + sizeof(uint64_t);
                          if (header.type != BTRFS_CHUNK_ITEM_KEY || header.len < kNeeded) return true;
                          groups.push_back({header.offset, Load<uint64_t>(data + offsetof(btrfs_chunk, length)),
                                            Load<uint64_t>(data + offsetof(btrfs_chunk, type))});
                          return true;
                      });
}

}  // namespace

int ReadBtrfsSpace(int fd, const std::function<void(const BtrfsSpaceRange&)>& each) {
    btrfs_ioctl_fs_info_args fs{};
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &fs) != 0) return errno;
    std::vector<BlockGroup> groups;
    if (const int error = ReadBlockGroups(fd, groups); error != 0) return error;
    SearchBuffer buffer(kWholeReadBytes);
    for (const BlockGroup& group : groups) {
        const bool metadataGroup = (group.type & BTRFS_BLOCK_GROUP_DATA) == 0;
        const uint64_t end = group.start + group.length;
        uint64_t at = group.start;  // every byte below this is handed on
        const int error = SearchTree(
            fd, BTRFS_EXTENT_TREE_OBJECTID, {group.start, 0, 0}, {end - 1, UINT8_MAX, UINT64_MAX}, buffer, UINT32_MAX,
            [&](const btrfs_ioctl_search_header& header, const unsigned char* data) {
                uint64_t length;
                if (header.type == BTRFS_METADATA_ITEM_KEY) {
                    length = fs.nodesize;  // the key's offset is the block's level
                } else if (header.type == BTRFS_EXTENT_ITEM_KEY) {
                    length = header.offset;
                } else {
                    return true;  // the block group's own item, references kept apart
                }
                if (header.objectid < at || length == 0) return true;  // nothing is counted twice
                // A mixed group holds data and tree blocks alike: the item's flags tell which.
                bool treeBlock = header.type == BTRFS_METADATA_ITEM_KEY || !(group.type & BTRFS_BLOCK_GROUP_DATA);
                if (!treeBlock && header.len >= sizeof(btrfs_extent_item)) {
                    treeBlock = Load<btrfs_extent_item>(data).flags & BTRFS_EXTENT_FLAG_TREE_BLOCK;
                }
                const uint64_t stop = std::min<uint64_t>(end, header.objectid + length);
                if (header.objectid > at) each({at, header.objectid - at, false, metadataGroup});
                each({header.objectid, stop - header.objectid, true, treeBlock});
                at = stop;
                return true;
            });
        if (error != 0) return error;
        if (end > at) each({at, end - at, false, metadataGroup});
    }
    return 0;
}

uint64_t BtrfsLogicalEnd(int fd) {
    std::vector<BlockGroup> groups;
    if (ReadBlockGroups(fd, groups) != 0) return 0;
    uint64_t end = 0;
    for (const BlockGroup& group : groups) end = std::max(end, group.start + group.length);
    return end;
}

}  // namespace tessaly::platform
