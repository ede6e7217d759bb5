// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/btrfs_free_space.h"

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tessaly::platform {

namespace {

constexpr size_t kBufferBytes = 64 * 1024;

struct Storage {
    alignas(btrfs_ioctl_search_args_v2) unsigned char bytes[sizeof(btrfs_ioctl_search_args_v2) + kBufferBytes];
};

template <typename T>
T Read(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

struct Key {
    uint64_t objectid;
    uint32_t type;
    uint64_t offset;
};

// Every item of tree between two keys (inclusive), in key order; 0 or the errno.
int Search(int fd, uint64_t tree, Key from, Key to,
           const std::function<void(const btrfs_ioctl_search_header&, const unsigned char*)>& each) {
    auto storage = std::make_unique<Storage>();
    auto& search = *reinterpret_cast<btrfs_ioctl_search_args_v2*>(storage->bytes);
    for (;;) {
        btrfs_ioctl_search_key& key = search.key;
        key = {};
        key.tree_id = tree;
        key.min_objectid = from.objectid;
        key.min_type = from.type;
        key.min_offset = from.offset;
        key.max_objectid = to.objectid;
        key.max_type = to.type;
        key.max_offset = to.offset;
        key.max_transid = UINT64_MAX;
        key.nr_items = UINT32_MAX;
        search.buf_size = kBufferBytes;
        int rc;
        do {
            rc = ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, &search);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return errno;
        if (key.nr_items == 0) return 0;
        size_t at = 0;
        Key last{};
        for (uint32_t i = 0; i < key.nr_items && at + sizeof(btrfs_ioctl_search_header) <= kBufferBytes; ++i) {
            const auto header = Read<btrfs_ioctl_search_header>(search.buf + at);
            at += sizeof header;
            if (at + header.len > kBufferBytes) return EIO;
            // The search returns every key between the two in the tree's order, types between
            // included: only the asked ones are handed on.
            if (header.type >= from.type && header.type <= to.type) each(header, search.buf + at);
            at += header.len;
            last = {header.objectid, header.type, header.offset};
        }
        // On after the last key given.
        if (last.offset != UINT64_MAX) {
            from = {last.objectid, last.type, last.offset + 1};
        } else if (last.type < 255) {
            from = {last.objectid, last.type + 1, 0};
        } else if (last.objectid != UINT64_MAX) {
            from = {last.objectid + 1, 0, 0};
        } else {
            return 0;
        }
        if (from.objectid > to.objectid) return 0;
    }
}

struct Group {
    uint64_t start, length;
};

}  // namespace

uint64_t BtrfsUnallocatedBytes(int fd) {
    btrfs_ioctl_fs_info_args info{};
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) return 0;
    uint64_t unallocated = 0;
    for (uint64_t id = 1; id <= info.max_id; ++id) {
        btrfs_ioctl_dev_info_args device{};
        device.devid = id;
        if (ioctl(fd, BTRFS_IOC_DEV_INFO, &device) != 0) continue;  // a devid removed
        if (device.total_bytes > device.bytes_used) unallocated += device.total_bytes - device.bytes_used;
    }
    return unallocated;
}

int ReadBtrfsDataFreeSpace(int fd, const std::function<void(uint64_t, uint64_t)>& each) {
    btrfs_ioctl_fs_info_args info{};
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) return errno;
    const uint64_t sector = info.sectorsize ? info.sectorsize : 4096;
    std::vector<Group> data;
    auto groups = [&](const btrfs_ioctl_search_header& header, const unsigned char* item) {
        if (header.type != BTRFS_BLOCK_GROUP_ITEM_KEY || header.len < sizeof(btrfs_block_group_item)) return;
        const auto group = Read<btrfs_block_group_item>(item);
        if (group.flags & BTRFS_BLOCK_GROUP_DATA) data.push_back({header.objectid, header.offset});
    };
    const Key groupFrom{0, BTRFS_BLOCK_GROUP_ITEM_KEY, 0}, groupTo{UINT64_MAX, BTRFS_BLOCK_GROUP_ITEM_KEY, UINT64_MAX};
    // The block groups have a tree of their own where the file system was made with one.
    int rc = Search(fd, BTRFS_BLOCK_GROUP_TREE_OBJECTID, groupFrom, groupTo, groups);
    if (rc != 0 || data.empty()) {
        data.clear();
        rc = Search(fd, BTRFS_EXTENT_TREE_OBJECTID, groupFrom, groupTo, groups);
        if (rc != 0) return rc;
    }
    bool anyTree = false;
    for (const Group& group : data) {
        const int found = Search(fd, BTRFS_FREE_SPACE_TREE_OBJECTID, {group.start, BTRFS_FREE_SPACE_INFO_KEY, 0},
                                 {group.start + group.length - 1, BTRFS_FREE_SPACE_BITMAP_KEY, UINT64_MAX},
                                 [&](const btrfs_ioctl_search_header& header, const unsigned char* item) {
                                     if (header.type == BTRFS_FREE_SPACE_INFO_KEY) {
                                         anyTree = true;
                                     } else if (header.type == BTRFS_FREE_SPACE_EXTENT_KEY) {
                                         each(header.objectid, header.offset);
                                     } else if (header.type == BTRFS_FREE_SPACE_BITMAP_KEY) {
                                         // A bit a sector, lowest bit first: set where free.
                                         const uint64_t sectors = header.offset / sector;
                                         uint64_t runStart = 0, runLength = 0;
                                         for (uint64_t s = 0; s < sectors && s / 8 < header.len; ++s) {
                                             if (item[s / 8] & (1u << (s % 8))) {
                                                 if (runLength == 0) runStart = header.objectid + s * sector;
                                                 runLength += sector;
                                             } else if (runLength != 0) {
                                                 each(runStart, runLength);
                                                 runLength = 0;
                                             }
                                         }
                                         if (runLength != 0) each(runStart, runLength);
                                     }
                                 });
        if (found != 0) return found;
    }
    return data.empty() || anyTree ? 0 : ENOENT;
}

}  // namespace tessaly::platform
