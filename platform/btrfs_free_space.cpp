// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/btrfs_free_space.h"

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>

#include "platform/btrfs_search.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tessaly::platform {

namespace {

constexpr size_t kBufferBytes = 64 * 1024;

using btrfs::Key;
template <typename T>
T Read(const unsigned char* at) {
    return btrfs::Load<T>(at);
}

// Every item of tree between two keys (inclusive), in key order, read into buffer; 0 or the errno.
template <typename Each>
int Search(int fd, btrfs::SearchBuffer& buffer, uint64_t tree, Key from, Key to, const Each& each) {
    return btrfs::SearchTree(fd, tree, from, to, buffer, UINT32_MAX,
                             [&](const btrfs_ioctl_search_header& header, const unsigned char* item) {
                                 each(header, item);
                                 // SearchTree stops at false; going on each time lets the
                                 // callbacks return nothing.
                                 return true;
                             });
}

struct Group {
    uint64_t start, length;
};

}  // namespace

// Device ids can have gaps, so each id from 1 to max_id is asked for and the missing ones are
// passed over.
uint64_t BtrfsUnallocatedBytes(int fd) {
    btrfs_ioctl_fs_info_args info{};
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) return 0;
    uint64_t unallocated = 0;
    for (uint64_t id = 1; id <= info.max_id; ++id) {
        btrfs_ioctl_dev_info_args device{};
        device.devid = id;
        if (ioctl(fd, BTRFS_IOC_DEV_INFO, &device) != 0) continue;  // a devid removed
        // The subtraction is unsigned: without the test, a device with bytes_used above
        // total_bytes would wrap to a huge number.
        if (device.total_bytes > device.bytes_used) unallocated += device.total_bytes - device.bytes_used;
    }
    return unallocated;
}

// Works in two passes: the data block groups are collected first, then the free-space tree is
// searched for each one. Ranges go to the callback during the second pass, so an error can be
// returned after some were already delivered.
int ReadBtrfsDataFreeSpace(int fd, const std::function<void(uint64_t, uint64_t)>& each) {
    btrfs_ioctl_fs_info_args info{};
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) return errno;
    // The sector size is a divisor further down, so a 0 from the kernel must not get through.
    const uint64_t sector = info.sectorsize ? info.sectorsize : 4096;
    std::vector<Group> data;
    // One buffer for every search: there is a search per data block group.
    btrfs::SearchBuffer buffer(kBufferBytes);
    auto groups = [&](const btrfs_ioctl_search_header& header, const unsigned char* item) {
        // Keys compare as one number, so a search across all objectids also meets items of other
        // types; they are dropped here. The length test keeps the copy below within the item.
        if (header.type != BTRFS_BLOCK_GROUP_ITEM_KEY || header.len < sizeof(btrfs_block_group_item)) return;
        const auto group = Read<btrfs_block_group_item>(item);
        // flags is a bit mask, so groups that mix data and metadata are taken too.
        if (group.flags & BTRFS_BLOCK_GROUP_DATA) data.push_back({header.objectid, header.offset});
    };
    const Key groupFrom{0, BTRFS_BLOCK_GROUP_ITEM_KEY, 0}, groupTo{UINT64_MAX, BTRFS_BLOCK_GROUP_ITEM_KEY, UINT64_MAX};
    // The block groups have a tree of their own where the file system was made with one.
    int rc = Search(fd, buffer, BTRFS_BLOCK_GROUP_TREE_OBJECTID, groupFrom, groupTo, groups);
    if (rc != 0 || data.empty()) {
        // A search that failed midway may have left groups behind, which the extent tree would
        // then add a second time.
        data.clear();
        rc = Search(fd, buffer, BTRFS_EXTENT_TREE_OBJECTID, groupFrom, groupTo, groups);
        if (rc != 0) return rc;
    }
    bool anyTree = false;
    for (const Group& group : data) {
        // Both ends are inclusive, hence the -1: a group at 1 MiB of 8 MiB ends at 9 MiB - 1, and
        // the next group's items at 9 MiB stay out.
        const int found =
            Search(fd, buffer, BTRFS_FREE_SPACE_TREE_OBJECTID, {group.start, BTRFS_FREE_SPACE_INFO_KEY, 0},
                   {group.start + group.length - 1, BTRFS_FREE_SPACE_BITMAP_KEY, UINT64_MAX},
                   [&](const btrfs_ioctl_search_header& header, const unsigned char* item) {
                       if (header.type == BTRFS_FREE_SPACE_INFO_KEY) {
                           // A group has its info item even when nothing in it is free, so a full
                           // file system is told apart from one without the tree.
                           anyTree = true;
                       } else if (header.type == BTRFS_FREE_SPACE_EXTENT_KEY) {
                           // The key alone holds the range: start in objectid, length in offset.
                           each(header.objectid, header.offset);
                       } else if (header.type == BTRFS_FREE_SPACE_BITMAP_KEY) {
                           // A bit a sector, lowest bit first: set where free.
                           const uint64_t sectors = header.offset / sector;
                           uint64_t runStart = 0, runLength = 0;
                           // The key's offset is the number of bytes the bitmap covers; the second
                           // test keeps the read inside the item. With 4096-byte sectors, a first
                           // byte of 0x0C has bits 2 and 3 set and gives one run, 8192 bytes long,
                           // 8192 past objectid.
                           for (uint64_t s = 0; s < sectors && s / 8 < header.len; ++s) {
                               if (item[s / 8] & (1u << (s % 8))) {
                                   if (runLength == 0) runStart = header.objectid + s * sector;
                                   runLength += sector;
                               } else if (runLength != 0) {
                                   each(runStart, runLength);
                                   runLength = 0;
                               }
                           }
                           // A run that reaches the bitmap's last bit meets no clear bit to end
                           // it.
                           if (runLength != 0) each(runStart, runLength);
                       }
                   });
        if (found != 0) return found;
    }
    // No data groups is a success without ranges; ENOENT is for groups that had no info item at
    // all.
    return data.empty() || anyTree ? 0 : ENOENT;
}

}  // namespace tessaly::platform
