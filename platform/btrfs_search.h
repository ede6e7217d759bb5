// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The walk over a btrfs tree's items by BTRFS_IOC_TREE_SEARCH_V2 (root only), shared by the
// readers of the file extents, the block groups and the free-space tree.

#include <linux/btrfs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

namespace tessaly::platform::btrfs {

struct Key {
    uint64_t objectid;
    uint32_t type;
    uint64_t offset;
};

template <typename T>
T Load(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The search arguments followed by room for the items.
class SearchBuffer {
public:
    explicit SearchBuffer(size_t room) : room_(room), words_((sizeof(btrfs_ioctl_search_args_v2) + room + 7) / 8) {}
    btrfs_ioctl_search_args_v2& args() { return *reinterpret_cast<btrfs_ioctl_search_args_v2*>(words_.data()); }
    [[nodiscard]] size_t room() const { return room_; }

private:
    size_t room_;
    std::vector<uint64_t> words_;  // 8-byte words, so that the arguments are aligned
};

// One answer of the search over the items of tree (0: the descriptor's own subvolume) whose keys
// lie from min to max in the tree's order: visits its items as visit(header, item) asks (false
// stops), and moves min on past the last one. done: nothing is left to visit. 0 or an errno.
template <typename Visit>
int SearchTreeOnce(int fd, uint64_t tree, Key& min, const Key& max, SearchBuffer& buffer, uint32_t maxItems,
                   const Visit& visit, bool& done) {
    done = true;
    btrfs_ioctl_search_args_v2& args = buffer.args();
    btrfs_ioctl_search_key& key = args.key;
    key = {};
    key.tree_id = tree;
    key.min_objectid = min.objectid;
    key.min_type = min.type;
    key.min_offset = min.offset;
    key.max_objectid = max.objectid;
    key.max_type = max.type;
    key.max_offset = max.offset;
    key.max_transid = UINT64_MAX;
    key.nr_items = maxItems;
    args.buf_size = buffer.room();
    int rc;
    do {
        rc = ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, &args);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno;
    if (key.nr_items == 0) return 0;
    const size_t room = buffer.room();
    size_t at = 0;
    Key last = min;
    for (uint32_t i = 0; i < key.nr_items && at + sizeof(btrfs_ioctl_search_header) <= room; ++i) {
        const auto header = Load<btrfs_ioctl_search_header>(args.buf + at);
        at += sizeof header;
        if (at + header.len > room) return EIO;  // an answer that does not hold together
        last = {header.objectid, header.type, header.offset};
        if (!visit(header, args.buf + at)) return 0;
        at += header.len;
    }
    // On from the key after the last one: the search's keys compare as one number.
    if (last.offset != UINT64_MAX) {
        min = {last.objectid, last.type, last.offset + 1};
    } else if (last.type != UINT8_MAX) {
        min = {last.objectid, last.type + 1, 0};
    } else if (last.objectid != UINT64_MAX) {
        min = {last.objectid + 1, 0, 0};
    } else {
        return 0;
    }
    done = std::tie(min.objectid, min.type, min.offset) > std::tie(max.objectid, max.type, max.offset);
    return 0;
}

// Visits every item from min to max, answer after answer, as SearchTreeOnce does. 0 or an errno.
template <typename Visit>
int SearchTree(int fd, uint64_t tree, Key min, const Key& max, SearchBuffer& buffer, uint32_t maxItems,
               const Visit& visit) {
    for (bool done = false; !done;) {
        if (const int error = SearchTreeOnce(fd, tree, min, max, buffer, maxItems, visit, done)) return error;
    }
    return 0;
}

}  // namespace tessaly::platform::btrfs
