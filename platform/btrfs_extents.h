// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Where a btrfs file's compressed extents lie on disk and how long their payloads are: FIEMAP
// gives only their logical length, the file's extent items in its subvolume's tree give the
// rest. Searching the tree needs CAP_SYS_ADMIN.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaly::platform {

struct CompressedExtent {
    uint64_t fileOffset = 0;  // where the file's reference begins (the item's key offset)
    uint64_t length = 0;      // bytes of the file that it holds (num_bytes)
    uint64_t diskStart = 0;   // the payload's place (disk_bytenr), as FIEMAP reports it
    uint64_t diskBytes = 0;   // the payload's length on disk (disk_num_bytes)
};

// The compressed extent items of one open file, read in batches in file order as lookups ask for
// later offsets (BTRFS_IOC_TREE_SEARCH_V2 on the file's own subvolume).
// True where btrfs refuses to search the tree of the subvolume that holds this folder (EPERM
// without CAP_SYS_ADMIN): compressed payloads below it then have lengths that are estimated.
bool BtrfsTreeSearchRefused(int folderFd);

class BtrfsCompressedExtents {
public:
    BtrfsCompressedExtents(int fd, uint64_t fromOffset);

    // The item that holds the file byte at `logical` with its payload at `physical`. Lookups come
    // in ascending order. False when there is none, or when the tree cannot be searched.
    bool Find(uint64_t logical, uint64_t physical, CompressedExtent& out);

    // 0, or why the tree could not be searched (EPERM without the right, ENOTTY elsewhere).
    [[nodiscard]] int error() const { return error_; }

private:
    bool LoadMore();

    int fd_;
    uint64_t nextOffset_;
    bool done_ = false;
    int error_ = 0;
    std::vector<CompressedExtent> batch_;
    size_t position_ = 0;
};

}  // namespace tessaly::platform
