// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The file extent items of a whole btrfs subvolume, read from its tree in one pass
// (BTRFS_IOC_TREE_SEARCH_V2, which needs CAP_SYS_ADMIN), so that a walk of the subvolume maps
// its files without opening any: the records FIEMAP would give each file are made from them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/extent_source.h"

namespace tessaly::platform {

// What the subvolume's entry in the root tree says of its tree.
struct BtrfsSubvolumeInfo {
    uint64_t id = 0;            // the subvolume's tree
    uint64_t treeBytes = 0;     // bytes of tree blocks (bytes_used)
    uint64_t lastSnapshot = 0;  // the generation of the last snapshot of it (0: never snapshotted)
};

// The subvolume that holds the open folder; 0 or an errno (EPERM without the right, ENOTTY
// off btrfs).
int ReadBtrfsSubvolumeInfo(int fd, BtrfsSubvolumeInfo& info);

// One EXTENT_DATA item, in the kernel's words.
struct BtrfsFileExtent {
    uint64_t inode = 0;
    uint64_t logical = 0;       // where it begins in the file (the key's offset)
    uint64_t diskBytenr = 0;    // 0: inline
    uint32_t length = 0;        // num_bytes (at most 256 MiB); inline: ram_bytes
    uint32_t diskBytes = 0;     // disk_num_bytes
    uint32_t extentOffset = 0;  // where the file's part begins in the extent (offset)
    uint8_t type = 0;           // BTRFS_FILE_EXTENT_INLINE, _REG, _PREALLOC
    uint8_t compression = 0;
    bool oldLeaf = false;     // in a leaf not written since the last snapshot: maybe shared with it
    bool sharedHere = false;  // referred to by another item of the subvolume (another file or place)
};

class BtrfsSubvolumeExtents final : public InodeExtents {
public:
    // Reads every EXTENT_DATA item of the subvolume that holds the open folder, on up to threads
    // threads; 0 or an errno.
    int Read(int folderFd, unsigned threads = 1);

    [[nodiscard]] const BtrfsSubvolumeInfo& info() const { return info_; }
    [[nodiscard]] size_t items() const { return items_.size(); }

    // The inode's runs as FIEMAP's records make them (FiemapRuns), compressed payloads with their
    // lengths from the items. With sharing, an extent that the items alone cannot tell (the
    // subvolume is not the only one) is looked up in the extent tree; where that cannot tell
    // either (a leaf a snapshot may share, an extent not committed yet), the file is to be mapped.
    InodeAnswer ReadRuns(uint64_t inode, uint32_t clusterSize, bool withSharing, int fd, RunSink& sink) const override;

private:
    void FindSharedHere();

    BtrfsSubvolumeInfo info_;
    // No other subvolume (nor a snapshot, nor one deleted but not yet cleaned up) can refer to
    // the extents: the items alone tell which are shared.
    bool alone_ = false;
    uint32_t sectorSize_ = 4096;
    // In key order: by inode, then by place in the file; holes left out, and the files of one
    // item only in onePiece_, which is all their count needs.
    std::vector<BtrfsFileExtent> items_;
    std::vector<uint64_t> onePiece_;
};

}  // namespace tessaly::platform

namespace tessaly::platform {

// One range of a btrfs volume's logical addresses (where FIEMAP places its files' data) inside a
// block group: in use by an extent (data or a tree block), or the free rest of the group.
struct BtrfsSpaceRange {
    uint64_t logical = 0;
    uint64_t length = 0;
    bool used = false;
    bool metadata = false;  // a tree block, or a system or metadata group's free space
};

// Hands the ranges of every block group to each, in the order of their addresses, from the chunk
// tree and the extent tree (CAP_SYS_ADMIN); 0 or an errno (EPERM without the right, ENOTTY off
// btrfs).
[[nodiscard]] int ReadBtrfsSpace(int fd, const std::function<void(const BtrfsSpaceRange&)>& each);
// Where the highest block group ends, in bytes of logical address; 0 when it cannot be asked.
[[nodiscard]] uint64_t BtrfsLogicalEnd(int fd);

}  // namespace tessaly::platform
