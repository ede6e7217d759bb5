// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/btrfs_extents.h"

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

namespace tessaly::platform {

namespace {

constexpr size_t kSearchBufferBytes = 64 * 1024;
// A compressed extent never holds more than this of the file, so an item that covers a byte
// begins at most this far before it.
constexpr uint64_t kMaxCompressedLength = 128 * 1024;

// The search arguments followed by room for the items, one per thread.
btrfs_ioctl_search_args_v2& ThreadSearchBuffer() {
    struct Storage {
        alignas(
            btrfs_ioctl_search_args_v2) unsigned char bytes[sizeof(btrfs_ioctl_search_args_v2) + kSearchBufferBytes];
    };
    thread_local std::unique_ptr<Storage> storage(new Storage);
    return *reinterpret_cast<btrfs_ioctl_search_args_v2*>(storage->bytes);
}

template <typename T>
T Read(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

bool BtrfsTreeSearchRefused(int folderFd) {
    // Any one item will do, or none (EOVERFLOW): the right is checked before the search, and ext4
    // or xfs answer ENOTTY.
    constexpr size_t kRoom = 512;
    alignas(btrfs_ioctl_search_args_v2) unsigned char bytes[sizeof(btrfs_ioctl_search_args_v2) + kRoom] = {};
    auto& search = *reinterpret_cast<btrfs_ioctl_search_args_v2*>(bytes);
    search.key.tree_id = 0;
    search.key.max_objectid = UINT64_MAX;
    search.key.max_type = UINT32_MAX;
    search.key.max_offset = UINT64_MAX;
    search.key.max_transid = UINT64_MAX;
    search.key.nr_items = 1;
    search.buf_size = kRoom;
    int rc;
    do {
        rc = ioctl(folderFd, BTRFS_IOC_TREE_SEARCH_V2, &search);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 && (errno == EPERM || errno == EACCES);
}

BtrfsCompressedExtents::BtrfsCompressedExtents(int fd, uint64_t fromOffset)
    : fd_(fd), nextOffset_(fromOffset > kMaxCompressedLength ? fromOffset - kMaxCompressedLength : 0) {}

bool BtrfsCompressedExtents::LoadMore() {
    batch_.clear();
    position_ = 0;
    if (done_ || error_ != 0) return false;
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        error_ = errno;
        return false;
    }
    btrfs_ioctl_search_args_v2& search = ThreadSearchBuffer();
    while (batch_.empty() && !done_) {
        btrfs_ioctl_search_key& key = search.key;
        key = {};
        key.tree_id = 0;  // the subvolume of the file itself
        key.min_objectid = key.max_objectid = st.st_ino;
        key.min_type = key.max_type = BTRFS_EXTENT_DATA_KEY;
        key.min_offset = nextOffset_;
        key.max_offset = UINT64_MAX;
        key.max_transid = UINT64_MAX;
        key.nr_items = UINT32_MAX;
        search.buf_size = kSearchBufferBytes;
        int rc;
        do {
            rc = ioctl(fd_, BTRFS_IOC_TREE_SEARCH_V2, &search);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            error_ = errno;
            return false;
        }
        if (key.nr_items == 0) {
            done_ = true;
            break;
        }
        size_t at = 0;
        uint64_t lastOffset = nextOffset_;
        for (uint32_t i = 0; i < key.nr_items && at + sizeof(btrfs_ioctl_search_header) <= kSearchBufferBytes; ++i) {
            const auto header = Read<btrfs_ioctl_search_header>(search.buf + at);
            at += sizeof header;
            if (at + header.len > kSearchBufferBytes) break;
            const unsigned char* item = search.buf + at;
            at += header.len;
            lastOffset = header.offset;
            if (header.type != BTRFS_EXTENT_DATA_KEY || header.objectid != st.st_ino) continue;
            if (header.len < sizeof(btrfs_file_extent_item)) continue;  // inline data: no payload of its own
            const auto extent = Read<btrfs_file_extent_item>(item);
            if (extent.compression == 0 || extent.type != BTRFS_FILE_EXTENT_REG || extent.disk_bytenr == 0) continue;
            batch_.push_back({header.offset, extent.num_bytes, extent.disk_bytenr, extent.disk_num_bytes});
        }
        if (lastOffset == UINT64_MAX) {
            done_ = true;
        } else {
            nextOffset_ = lastOffset + 1;
        }
    }
    return !batch_.empty();
}

bool BtrfsCompressedExtents::Find(uint64_t logical, uint64_t physical, CompressedExtent& out) {
    for (;;) {
        while (position_ < batch_.size()) {
            const CompressedExtent& e = batch_[position_];
            if (e.fileOffset > logical) return false;
            if (logical < e.fileOffset + e.length) {
                if (e.diskStart != physical) return false;  // the file changed under us
                out = e;
                return true;
            }
            ++position_;
        }
        if (!LoadMore()) return false;
    }
}

}  // namespace tessaly::platform
